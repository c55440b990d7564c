#ifndef VORNAL_CMD_API_STORAGE_DAO_LAMBDA_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_LAMBDA_FILTER_H_

#include <optional>
#include <string>

#include "cmd/api/storage/dao/filter_values.h"
#include "vornal/user/v1/lambda.pb.h"

namespace vornal::dao {

// Conditions of a lambda listing. Every field is optional and all conditions hold together (see
// filter_values.h).
struct LambdaFilter {
  // Absence-aware.
  std::optional<std::string> name;
  // Absence-aware; set only inside the server.
  std::optional<std::string> run_at_device_id;
  // Absence-aware.
  std::optional<std::string> trigger_type_id;
  // Absence-aware, each.
  std::optional<std::string> owner_group_id;
  std::optional<std::string> owner_team_id;
  std::optional<std::string> owner_user_id;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::LambdaFilter* message, LambdaFilter& filter);
// The message of the same fields.
user::v1::LambdaFilter ToPB(const LambdaFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_LAMBDA_FILTER_H_
