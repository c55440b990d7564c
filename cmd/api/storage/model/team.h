#ifndef VORNAL_CMD_API_STORAGE_MODEL_TEAM_H_
#define VORNAL_CMD_API_STORAGE_MODEL_TEAM_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// An owner user, member users, and the facilities, chassis and devices the team owns. The
// lists of owned records are kept in step by the stores of those records.
struct Team {
  std::string id;
  List<std::string> chassis_ids;
  std::string description;
  List<std::string> device_ids;
  List<std::string> facility_ids;
  List<std::string> member_user_ids;
  std::string name;
  std::string owner_user_id;  // stored as "owner"
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the chassis, description, devices, facilities, members, name and owner.
  void Assign(const Team& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&Team::id, "id,omitempty", "_id,omitempty"),
        Field(&Team::chassis_ids, "chasses,omitempty", "chasses,omitempty", "hasMany=chassis"),
        Field(&Team::description, "description,omitempty", "description,omitempty"),
        Field(&Team::device_ids, "devices,omitempty", "devices,omitempty", "hasMany=device"),
        Field(&Team::facility_ids, "facilities,omitempty", "facilities,omitempty",
              "hasMany=facility"),
        Field(&Team::member_user_ids, "members,omitempty", "members,omitempty", "hasMany=user"),
        Field(&Team::name, "name", "name"),
        Field(&Team::owner_user_id, "owner,omitempty", "owner,omitempty", "belongsTo=user"),
        Field(&Team::created_at, "createdAt", "createdAt"),
        Field(&Team::created_by_user_id, "createdBy", "createdBy"),
        Field(&Team::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Team::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Team::updated_at, "updatedAt", "updatedAt"),
        Field(&Team::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_TEAM_H_
