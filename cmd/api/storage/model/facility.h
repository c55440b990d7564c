/*
 * Declares the stored form of a facility and the table that names its members for JSON and
 * MongoDB. The codecs walk Fields(), so a new member is encoded only once it has an entry there,
 * and the order of entries is the order of output. Links to other records are held as id texts,
 * not as objects.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_FACILITY_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FACILITY_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/model/redfish_location.h"

namespace vornal::model {

// A site or room holding chassis, nested in other facilities.
struct Facility {
  std::string id;
  // Encoded as "chasses", and left out of both encodings when empty.
  List<std::string> chassis_ids;
  List<std::string> child_facility_ids;
  std::string description;
  // Always written; the user API carries no location.
  RedfishLocation location;
  std::string name;
  // The user API carries no owner group either.
  std::string owner_group_id;
  std::string owner_team_id;
  std::string owner_user_id;
  std::string parent_facility_id;
  std::string type;  // free text
  // Its tags lack omitempty, so an unset time is still written, as 0001-01-01T00:00:00Z in JSON.
  Time created_at;
  std::string created_by_user_id;
  // The JSON tag is "-", so a deletion time can reach MongoDB but not the JSON text; the same
  // holds for deleted_by_user_id.
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the lists, description, location (whole), name, the three owners, parent and
  // type.
  void Assign(const Facility& other);

  // Relations are checked while compiling: hasMany needs a List<std::string> and belongsTo a
  // std::string, so giving a linking member another type breaks the build.
  static constexpr auto Fields() {
    return FieldList{
        Field(&Facility::id, "id,omitempty", "_id,omitempty"),
        Field(&Facility::chassis_ids, "chasses,omitempty", "chasses,omitempty", "hasMany=chassis"),
        Field(&Facility::child_facility_ids, "children,omitempty", "children,omitempty",
              "hasMany=facility"),
        Field(&Facility::description, "description,omitempty", "description,omitempty"),
        Field(&Facility::location, "location", "location"),
        Field(&Facility::name, "name", "name"),
        Field(&Facility::owner_group_id, "ownerGroup,omitempty", "ownerGroup,omitempty",
              "belongsTo=group"),
        Field(&Facility::owner_team_id, "ownerTeam,omitempty", "ownerTeam,omitempty",
              "belongsTo=team"),
        Field(&Facility::owner_user_id, "ownerUser,omitempty", "ownerUser,omitempty",
              "belongsTo=user"),
        Field(&Facility::parent_facility_id, "parent,omitempty", "parent,omitempty",
              "belongsTo=facility"),
        Field(&Facility::type, "type", "type"),
        Field(&Facility::created_at, "createdAt", "createdAt"),
        Field(&Facility::created_by_user_id, "createdBy", "createdBy"),
        Field(&Facility::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Facility::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Facility::updated_at, "updatedAt", "updatedAt"),
        Field(&Facility::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FACILITY_H_
