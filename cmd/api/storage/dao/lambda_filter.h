#ifndef VORNAL_CMD_API_STORAGE_DAO_LAMBDA_FILTER_H_
#define VORNAL_CMD_API_STORAGE_DAO_LAMBDA_FILTER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "cmd/api/storage/dao/filter_values.h"
#include "cmd/api/storage/dao/page_read.h"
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
  // A page of the listing, for callers that read it in batches (no message carries these):
  // only records whose identifier sorts after `after_id`, and with `limit` above 0 at most that
  // many, in identifier order. With `limit_bytes` above 0 the page also ends after the record
  // that brings its stored bytes to that many; `record_bytes` (above 0) is what the caller
  // expects a record to weigh, from the pages before. A store that reads a page reports it in
  // `*page_read` (when given). A store that cannot page may ignore them all.
  std::optional<std::string> after_id;
  std::int64_t limit = 0;
  std::int64_t limit_bytes = 0;
  std::int64_t record_bytes = 0;
  PageRead* page_read = nullptr;
};

// Takes every field that the message carries, as it is (an absent field stays absent, an
// empty text is a condition). A null message leaves the filter unchanged.
void FromPB(const user::v1::LambdaFilter* message, LambdaFilter& filter);
// The message of the same fields.
user::v1::LambdaFilter ToPB(const LambdaFilter& filter);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_LAMBDA_FILTER_H_
