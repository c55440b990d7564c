#ifndef VORNAL_CMD_API_STORAGE_MODEL_GROUP_H_
#define VORNAL_CMD_API_STORAGE_MODEL_GROUP_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// Like a team, plus a parent group and child groups, so that groups form a tree. The lists
// of owned records are kept in step by the stores of those records.
struct Group {
  std::string id;
  List<std::string> chassis_ids;
  List<std::string> child_group_ids;
  std::string description;
  List<std::string> device_ids;
  List<std::string> facility_ids;
  List<std::string> member_user_ids;
  std::string name;
  std::string owner_user_id;  // stored as "ownerUser"
  std::string parent_group_id;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies what Team::Assign copies, plus the child groups and the parent group.
  void Assign(const Group& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&Group::id, "id,omitempty", "_id,omitempty"),
        Field(&Group::chassis_ids, "chasses,omitempty", "chasses,omitempty", "hasMany=chassis"),
        Field(&Group::child_group_ids, "children,omitempty", "children,omitempty", "hasMany=group"),
        Field(&Group::description, "description,omitempty", "description,omitempty"),
        Field(&Group::device_ids, "devices,omitempty", "devices,omitempty", "hasMany=device"),
        Field(&Group::facility_ids, "facilities,omitempty", "facilities,omitempty",
              "hasMany=facility"),
        Field(&Group::member_user_ids, "members,omitempty", "members,omitempty", "hasMany=user"),
        Field(&Group::name, "name", "name"),
        Field(&Group::owner_user_id, "ownerUser,omitempty", "ownerUser,omitempty",
              "belongsTo=user"),
        Field(&Group::parent_group_id, "parent,omitempty", "parent,omitempty", "belongsTo=group"),
        Field(&Group::created_at, "createdAt", "createdAt"),
        Field(&Group::created_by_user_id, "createdBy", "createdBy"),
        Field(&Group::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Group::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Group::updated_at, "updatedAt", "updatedAt"),
        Field(&Group::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_GROUP_H_
