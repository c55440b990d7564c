#ifndef VORNAL_CMD_API_STORAGE_DAO_GROUP_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_GROUP_FILTER_H_

#include <optional>
#include <string>

#include "cmd/api/storage/dao/filter_values.h"
#include "vornal/user/v1/group.pb.h"

namespace vornal::dao {

// Conditions of a group listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct GroupFilter {
  std::optional<std::string> created_by_user_id;
  FieldMap fields;
  std::optional<std::string> id;
  // Absence-aware.
  std::optional<std::string> name;
  // The owner user is that user or the members include it; set only inside the server.
  std::optional<std::string> owner_or_member_of_user_id;
  // Absence-aware.
  std::optional<std::string> parent_group_id;
  // Soft-deleted records are answered too; set only inside the server.
  bool with_deleted = false;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::GroupFilter* message, GroupFilter& filter);
// The message of the same fields.
user::v1::GroupFilter ToPB(const GroupFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_GROUP_FILTER_H_
