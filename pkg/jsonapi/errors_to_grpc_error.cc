/*
 * Collapses a list of validation errors into one absl::Status. The first object's HTTP status is
 * parsed and mapped to a code, while the message is gathered from all the objects.
 */
#include "pkg/jsonapi/errors_to_grpc_error.h"

#include <charconv>
#include <string>
#include <string_view>

#include "pkg/log/log.h"

namespace vornal::jsonapi {
namespace {

// Decimal text with an optional sign, nothing else.
bool ParseDecimal(std::string_view text, int& value) {
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

absl::StatusCode CodeForHttpStatus(int status) {
  switch (status) {
    case 200:
      return absl::StatusCode::kOk;
    case 302:
      return absl::StatusCode::kAlreadyExists;
    case 400:
      return absl::StatusCode::kInvalidArgument;
    case 401:
      return absl::StatusCode::kUnauthenticated;
    case 403:
      return absl::StatusCode::kPermissionDenied;
    case 404:
      return absl::StatusCode::kNotFound;
    case 408:
      return absl::StatusCode::kDeadlineExceeded;
    case 412:
      return absl::StatusCode::kFailedPrecondition;
    case 501:
      return absl::StatusCode::kUnimplemented;
    case 503:
      return absl::StatusCode::kUnavailable;
    default:
      // No canonical code has this value: raw_code() returns 500, whereas code() reports kUnknown.
      return static_cast<absl::StatusCode>(kUnmappedStatusCode);
  }
}

}  // namespace

absl::Status ErrorsToGrpcError(const std::vector<ErrorObject>& errors) {
  if (errors.empty()) return absl::OkStatus();
  int http_status = kUnmappedStatusCode;
  if (!ParseDecimal(errors.front().status, http_status)) {
    const std::string failure = "parsing \"" + errors.front().status + "\": invalid syntax";
    log::Error("A validator emitted a malformed http status", {{"error", failure}});
    // The reset matters because from_chars stores what it read before the bad character: "404x"
    // fails to parse but leaves 404, which would map to NotFound.
    http_status = kUnmappedStatusCode;
  }
  const absl::StatusCode code = CodeForHttpStatus(http_status);
  // Returns before the message is built, so details are dropped when the first status is 200, even
  // if later objects carry failures.
  if (code == absl::StatusCode::kOk) return absl::OkStatus();
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    // The separator depends on position, not content, so details "a", "" and "b" give "a; ; b".
    if (i > 0) message += "; ";
    message += errors[i].detail;
  }
  return absl::Status(code, message);
}

}  // namespace vornal::jsonapi
