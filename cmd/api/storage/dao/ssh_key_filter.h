#ifndef VORNAL_CMD_API_STORAGE_DAO_SSH_KEY_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_SSH_KEY_FILTER_H_

#include <optional>
#include <string>

#include "vornal/user/v1/ssh_key.pb.h"

namespace vornal::dao {

// Conditions of an SSH-key listing. Every field is optional and all conditions hold together
// (see filter_values.h).
struct SshKeyFilter {
  std::optional<std::string> created_by_user_id;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::SshKeyFilter* message, SshKeyFilter& filter);
// The message of the same fields.
user::v1::SshKeyFilter ToPB(const SshKeyFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_SSH_KEY_FILTER_H_
