/*
 * Turns the outcomes of an operation's steps into the status that it returns. The helpers keep no
 * state and work only on their arguments; an OK status tells the operation to go on, and anything
 * else is meant to be returned at once. Server-side failures are logged and end in InternalAnswer,
 * while findings, unknown records and refusals get their own codes. Where a check itself can fail,
 * its error is tested before its value is read.
 */
#include "cmd/api/usergrpcserver/handler_support.h"

#include <google/protobuf/message.h>

#include <any>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/usergrpcserver/request_text.h"
#include "internal/grpc/call_context.h"
#include "internal/middleware/grpc_authorization_middleware.h"
#include "pkg/jsonapi/errors_to_grpc_error.h"

namespace vornal::usergrpcserver {
namespace {

// Log text only. One finding gives "[{400 Validation Error: A name is required}]", further ones
// follow after a space, and an empty list gives "[]".
std::string ErrorsText(const std::vector<jsonapi::ErrorObject>& errors) {
  std::string text = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) absl::StrAppend(&text, " ");
    absl::StrAppend(&text, "{", errors[i].status, " ", errors[i].title, ": ", errors[i].detail,
                    "}");
  }
  absl::StrAppend(&text, "]");
  return text;
}

}  // namespace

void LogEntry(const log::Logger& logger, std::string_view operation,
              const google::protobuf::Message& request) {
  if (!logger.Enabled(log::Level::kTrace)) return;
  const std::string text = MaskedRequestText(request);
  logger.Trace(absl::StrCat(std::string(operation), "()"), {{"req", text}});
}

// Returns a copy, so the result does not depend on the context staying alive.
absl::StatusOr<std::string> Caller(const grpc::CallContext& ctx) {
  const std::string* id = ctx.ValueAs<std::string>(middleware::kCurrentUserIDKey);
  // An empty identifier would match every empty owner field: it is no identity.
  if (id == nullptr || id->empty()) return absl::UnauthenticatedError("Authentication required");
  return *id;
}

// A call without an identity gets false rather than an error, so the metadata is simply withheld.
bool MaySeePrivateMetadata(const grpc::CallContext& ctx) {
  const absl::StatusOr<std::string> caller = Caller(ctx);
  return caller.ok() && *caller == model::kAdminUserID;
}

absl::Status InternalAnswer(const log::Logger& logger, std::string_view text,
                            const absl::Status& error) {
  logger.Error(text, {{"error", error}});
  // Builds a new status from the message alone, so the original code and payloads do not reach the
  // client.
  return absl::InternalError(error.message());
}

jsonapi::ErrorObject ValidationError(std::string detail) {
  jsonapi::ErrorObject error;
  error.status = "400";
  error.title = "Validation Error";
  error.detail = std::move(detail);
  return error;
}

absl::Status ValidationAnswer(const log::Logger& logger, std::string_view kind,
                              const ValidationResult& result) {
  // A check that found no sandbox free in time says so; the caller may try again.
  if (!result.ok() && absl::IsResourceExhausted(result.status())) {
    logger.Warn(absl::StrCat("Failure validating ", std::string(kind)),
                {{"error", result.status()}});
    return result.status();
  }
  if (!result.ok()) {
    return InternalAnswer(logger, absl::StrCat("Failure validating ", std::string(kind)),
                          result.status());
  }
  if (result->empty()) return absl::OkStatus();
  std::string capitalised(kind);
  // "group" becomes "Group"; "HAT" stays as it is.
  capitalised[0] = absl::ascii_toupper(capitalised[0]);
  if (logger.Enabled(log::Level::kDebug)) {
    const std::string list = ErrorsText(*result);
    logger.Debug(absl::StrCat(capitalised, " validation failed"), {{"validationErrs", list}});
  }
  return jsonapi::ErrorsToGrpcError(*result);
}

absl::Status LookupFailure(const log::Logger& logger, const absl::Status& error,
                           std::string_view failed_text, std::string_view not_found_text) {
  // A missing record is an ordinary answer and is not logged. DeleteGroup passes "No such group"
  // to replace the store's text, FindGroup passes nothing and keeps it.
  if (dao::IsErrNotFound(error)) {
    return absl::NotFoundError(not_found_text.empty() ? std::string(error.message())
                                                      : std::string(not_found_text));
  }
  return InternalAnswer(logger, failed_text, error);
}

std::string UnauthorizedText(std::string_view kind) {
  return absl::StrCat("Unauthorized attempt to access ", std::string(kind));
}

absl::Status AccessAnswer(const log::Logger& logger, const absl::StatusOr<bool>& allowed,
                          const std::string& caller, Refusal refusal, std::string_view kind) {
  // A check that could not be completed is no refusal: it answers Internal, and `*allowed` may be
  // read only after this line.
  if (!allowed.ok()) return InternalAnswer(logger, "Failed checking access", allowed.status());
  if (*allowed) return absl::OkStatus();
  if (refusal == Refusal::kDelete) {
    return absl::PermissionDeniedError("You are not authorized to delete this record");
  }
  const std::string text = UnauthorizedText(kind);
  // The log line adds the user's identifier, which the answer leaves out.
  logger.Error(text, {{"user", caller}});
  return absl::PermissionDeniedError(text);
}

// Returns nothing on purpose: the operation's main work is done, and only the extra record is
// missing from the answer.
void LogSideLoadFailure(const log::Logger& logger, std::string_view text,
                        const absl::Status& error) {
  logger.Error(text, {{"error", error}});
}

absl::Status ValidationAnswerWithTexts(const log::Logger& logger, std::string_view error_text,
                                       std::string_view failed_text,
                                       const ValidationResult& result) {
  // Unlike ValidationAnswer, this has no branch for ResourceExhausted, which becomes Internal here
  // as well.
  if (!result.ok()) return InternalAnswer(logger, error_text, result.status());
  if (result->empty()) return absl::OkStatus();
  if (logger.Enabled(log::Level::kDebug)) {
    const std::string list = ErrorsText(*result);
    logger.Debug(failed_text, {{"validationErrs", list}});
  }
  return jsonapi::ErrorsToGrpcError(*result);
}

}  // namespace vornal::usergrpcserver
