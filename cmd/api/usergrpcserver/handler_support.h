#ifndef VORNAL_CMD_API_USERGRPCSERVER_HANDLER_SUPPORT_H_
#define VORNAL_CMD_API_USERGRPCSERVER_HANDLER_SUPPORT_H_

// The steps that every user-service operation shares, each one call with its own texts passed
// in, so that an operation reads as its list of steps:
//
//   LogEntry(logger_, "FindChassis", request);
//   ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
//   absl::StatusOr<model::Chassis> stored = stores_.chasses.FindByID(request.id());
//   if (!stored.ok()) return LookupFailure(logger_, stored.status(), "Failed finding chassis");
//   RETURN_IF_ERROR(AccessAnswer(logger_, canRead(...), caller, Refusal::kFind, "a chassis"));
//
// Every Internal answer carries the underlying error's text only (never its payloads).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/jsonapi/error_object.h"
#include "pkg/log/logger.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace vornal::grpc {
class CallContext;
}  // namespace vornal::grpc

namespace vornal::usergrpcserver {

using ValidationResult = absl::StatusOr<std::vector<jsonapi::ErrorObject>>;

// Step 1: "<operation>()" at trace level with the request's masked text in "req". The request
// is rendered only when trace is on.
void LogEntry(const log::Logger& logger, std::string_view operation,
              const google::protobuf::Message& request);

// Step 2: the caller's user identifier from "currentUserID"; none, or an empty one:
// Unauthenticated "Authentication required".
absl::StatusOr<std::string> Caller(const grpc::CallContext& ctx);

// On a create: the audit and deletion members that a caller sent are dropped; the store
// stamps the times and the operation names its caller. A record created already deleted would
// reserve what no list shows and no quota counts.
template <typename Record>
void DropAuditFields(Record& record) {
  if constexpr (requires { record.created_at; }) record.created_at = {};
  if constexpr (requires { record.created_by_user_id; }) record.created_by_user_id = {};
  if constexpr (requires { record.updated_at; }) record.updated_at = {};
  if constexpr (requires { record.updated_by_user_id; }) record.updated_by_user_id = {};
  if constexpr (requires { record.deleted_at; }) record.deleted_at = {};
  if constexpr (requires { record.deleted_by_user_id; }) record.deleted_by_user_id = {};
}

// A plan's private metadata (its Stripe identifiers) is never public: only the administrator
// is sent it, wherever a plan is answered or side-loaded.
bool MaySeePrivateMetadata(const grpc::CallContext& ctx);

// Internal with `error`'s text, after logging `text` at error level with it in "error".
absl::Status InternalAnswer(const log::Logger& logger, std::string_view text,
                            const absl::Status& error);

// A validation finding: Status "400", Title "Validation Error".
jsonapi::ErrorObject ValidationError(std::string detail);

// The most bytes of a record's name and description that a caller may set: far above any
// name's or description's use, so that no caller makes a record, and every listing that holds
// it, large.
inline constexpr std::size_t kMaxNameBytes = 256;
inline constexpr std::size_t kMaxDescriptionBytes = 4096;

// Findings for the record's name and description (where the record has them) past their caps;
// with `stored`, only for a text that differs from the stored one's.
template <typename Record>
void AddTextCapFindings(const Record& record, const Record* stored,
                        std::vector<jsonapi::ErrorObject>& findings) {
  if constexpr (requires { record.name.size(); }) {
    if (record.name.size() > kMaxNameBytes && (stored == nullptr || record.name != stored->name)) {
      findings.push_back(ValidationError("A name must be at most 256 bytes"));
    }
  }
  if constexpr (requires { record.description.size(); }) {
    if (record.description.size() > kMaxDescriptionBytes &&
        (stored == nullptr || record.description != stored->description)) {
      findings.push_back(ValidationError("A description must be at most 4096 bytes"));
    }
  }
}

// `findings` and, when it is a list, the findings of the new record's texts past their caps.
template <typename Record>
ValidationResult WithTextCaps(const Record& record, ValidationResult findings) {
  if (!findings.ok()) return findings;
  AddTextCapFindings(record, static_cast<const Record*>(nullptr), *findings);
  return findings;
}

// The caps of an update, checked on the texts it changes only: a record stored earlier with a
// longer name or description can still have its other fields updated.
template <typename Record>
ValidationResult ChangedTextCaps(const Record& update, const Record& stored) {
  std::vector<jsonapi::ErrorObject> findings;
  AddTextCapFindings(update, &stored, findings);
  return findings;
}

// Step 4: OK for an empty list; an error: "Failure validating <kind>", Internal; findings:
// "<Kind> validation failed" at debug level with the list in "validationErrs", answered by
// ErrorsToGrpcError. `kind` is lower case ("chassis"); the debug line capitalises it.
absl::Status ValidationAnswer(const log::Logger& logger, std::string_view kind,
                              const ValidationResult& result);

// Step 5 failures: ErrNotFound answers NotFound with `not_found_text`, or with the store's own
// text when that is empty; any other error is logged as `failed_text` and answered Internal.
absl::Status LookupFailure(const log::Logger& logger, const absl::Status& error,
                           std::string_view failed_text, std::string_view not_found_text = {});

// Which refusal an access check answers.
enum class Refusal {
  // Find, update and links newly made by a write: "Unauthorized attempt to access <kind>",
  // logged with the caller in "user".
  kAccess,
  // Delete: "You are not authorized to delete this record", no log line.
  kDelete,
};

// Step 6 (and the link checks): OK when allowed; the check's error is tested first ("Failed
// checking access", Internal). `kind` carries its article ("a chassis").
absl::Status AccessAnswer(const log::Logger& logger, const absl::StatusOr<bool>& allowed,
                          const std::string& caller, Refusal refusal, std::string_view kind);

// The text of a refused find, update or link.
std::string UnauthorizedText(std::string_view kind);

// For side-loads: logs `text` at error level with `error` in "error" and goes on.
void LogSideLoadFailure(const log::Logger& logger, std::string_view text,
                        const absl::Status& error);

// ValidationAnswer for kinds whose texts do not follow from their name: an error is logged as
// `error_text`, findings as `failed_text` (debug, the list in "validationErrs").
absl::Status ValidationAnswerWithTexts(const log::Logger& logger, std::string_view error_text,
                                       std::string_view failed_text,
                                       const ValidationResult& result);

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_HANDLER_SUPPORT_H_
