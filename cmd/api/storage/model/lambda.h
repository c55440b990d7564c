#ifndef VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_H_
#define VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A user's Lua script that runs when an event of its trigger type happens, either in the
// server (at the control plane) or on one device, whose agent runs it.
//
// The run-at device and the trigger type carry no relation tag: the stores neither check
// nor evict them (the user service validates both).
struct Lambda {
  std::string id;
  std::string description;
  std::string name;
  // At most one owner after a conversion from a message; grants no access by itself.
  std::string owner_group_id;
  std::string owner_team_id;
  std::string owner_user_id;
  bool run_at_control_plane = false;  // when set, wins over the run-at device
  std::string run_at_device_id;
  std::string script;               // the script's source text
  std::string script_content_type;  // media type of the script
  std::string trigger_type_id;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies the description, the name, all three owners, both run-at fields, the script, its
  // content type and the trigger type.
  void Assign(const Lambda& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&Lambda::id, "id,omitempty", "_id,omitempty"),
        Field(&Lambda::description, "description,omitempty", "description,omitempty"),
        Field(&Lambda::name, "name", "name"),
        Field(&Lambda::owner_group_id, "ownerGroup,omitempty", "ownerGroup,omitempty",
              "belongsTo=group"),
        Field(&Lambda::owner_team_id, "ownerTeam,omitempty", "ownerTeam,omitempty",
              "belongsTo=team"),
        Field(&Lambda::owner_user_id, "ownerUser,omitempty", "ownerUser,omitempty",
              "belongsTo=user"),
        Field(&Lambda::run_at_control_plane, "runAtControlPlane", "runAtControlPlane"),
        Field(&Lambda::run_at_device_id, "runAtDevice,omitempty", "runAtDevice,omitempty"),
        Field(&Lambda::script, "script", "script"),
        Field(&Lambda::script_content_type, "scriptContentType", "scriptContentType"),
        Field(&Lambda::trigger_type_id, "triggerType", "triggerType"),
        Field(&Lambda::created_at, "createdAt", "createdAt"),
        Field(&Lambda::created_by_user_id, "createdBy", "createdBy"),
        Field(&Lambda::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Lambda::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Lambda::updated_at, "updatedAt", "updatedAt"),
        Field(&Lambda::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_LAMBDA_H_
