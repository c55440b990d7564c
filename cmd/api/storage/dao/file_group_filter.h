#ifndef VORNAL_CMD_API_STORAGE_DAO_FILE_GROUP_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_FILE_GROUP_FILTER_H_

#include <optional>
#include <string>

#include "vornal/user/v1/file_group.pb.h"

namespace vornal::dao {

// Conditions of a file-group listing. Every field is optional and all conditions hold together
// (see filter_values.h).
struct FileGroupFilter {
  // Set only by the user service; the message is empty.
  std::optional<std::string> created_by_user_id;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::FileGroupFilter* message, FileGroupFilter& filter);
// The message of the same fields.
user::v1::FileGroupFilter ToPB(const FileGroupFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_FILE_GROUP_FILTER_H_
