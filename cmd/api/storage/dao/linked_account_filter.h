#ifndef VORNAL_CMD_API_STORAGE_DAO_LINKED_ACCOUNT_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_LINKED_ACCOUNT_FILTER_H_

#include <optional>
#include <string>

#include "vornal/user/v1/linked_account.pb.h"

namespace vornal::dao {

// Conditions of a linked-account listing. Every field is optional and all conditions hold
// together (see filter_values.h).
struct LinkedAccountFilter {
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> identity_provider;
  std::optional<std::string> user_id;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::LinkedAccountFilter* message, LinkedAccountFilter& filter);
// The message of the same fields.
user::v1::LinkedAccountFilter ToPB(const LinkedAccountFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_LINKED_ACCOUNT_FILTER_H_
