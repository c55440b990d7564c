/*
 * Turns the MongoDB C driver's errors into absl statuses whose text no longer shows connection
 * credentials. StatusFromError passes the driver's message through the scrubber, which first cuts
 * user information out of URLs and then masks known secrets, and picks the canonical code from the
 * error's domain and number. The domain and number also travel as a payload, which MongoErrorCode
 * reads back and IsDuplicateKeyError relies on, so writer and readers must agree on its
 * "domain:code" form.
 */
#include "cmd/api/storage/mongo/error.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace vornal::mongo {
namespace {

constexpr char kPayloadUrl[] = "type.vornal.dev/mongo-error";
constexpr char kRedacted[] = "xxxxx";

bool EndsUrl(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
         c == '<' || c == '>';
}

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// The domain is looked at first because a number has a meaning only within its domain. No branch
// gives kOk, so the payload set by StatusFromError always sticks: absl drops payloads set on an OK
// status.
absl::StatusCode CodeFor(const bson_error_t& error) {
  switch (error.domain) {
    case MONGOC_ERROR_SERVER:
    case MONGOC_ERROR_WRITE_CONCERN:
      switch (error.code) {
        case 11000:
        case 11001:
        case 12582:
          return absl::StatusCode::kAlreadyExists;
        case 50:  // MaxTimeMSExpired
          return absl::StatusCode::kDeadlineExceeded;
        case 13:  // Unauthorized
          return absl::StatusCode::kPermissionDenied;
        case 18:  // AuthenticationFailed
          return absl::StatusCode::kUnauthenticated;
        default:
          return absl::StatusCode::kUnknown;
      }
    case MONGOC_ERROR_SERVER_SELECTION:
    case MONGOC_ERROR_STREAM:
      return absl::StatusCode::kUnavailable;
    case MONGOC_ERROR_CLIENT:
      return error.code == MONGOC_ERROR_CLIENT_AUTHENTICATE ? absl::StatusCode::kUnauthenticated
                                                            : absl::StatusCode::kUnknown;
    case MONGOC_ERROR_BSON:
      return absl::StatusCode::kInvalidArgument;
    case MONGOC_ERROR_COMMAND:
      return error.code == MONGOC_ERROR_COMMAND_INVALID_ARG ? absl::StatusCode::kInvalidArgument
                                                            : absl::StatusCode::kUnknown;
    default:
      return absl::StatusCode::kUnknown;
  }
}

}  // namespace

CredentialScrubber::CredentialScrubber(std::vector<std::string> secrets) {
  for (std::string& secret : secrets) {
    // An empty secret must not get in: find() matches an empty text at every position, so the loop
    // in Scrub would insert the mask forever.
    if (!secret.empty()) secrets_.push_back(std::move(secret));
  }
  // Longer secrets first, so that one holding another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string CredentialScrubber::Scrub(std::string_view text) const {
  std::string out = StripUrlUserInfo(text);
  for (const std::string& secret : secrets_) {
    std::size_t pos = 0;
    while ((pos = out.find(secret, pos)) != std::string::npos) {
      out.replace(pos, secret.size(), kRedacted);
      // The search resumes after the mask. Without this step a secret such as "x" would be found
      // again inside the mask itself and the loop would not end.
      pos += sizeof(kRedacted) - 1;
    }
  }
  return out;
}

std::string StripUrlUserInfo(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    // Only a scheme right before "://" makes a URL.
    if (sep == 0 || !IsSchemeChar(text[sep - 1])) {
      // Copies through the "://" and goes on after it, so "://u:p@h" comes out unchanged.
      out.append(text.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    const std::size_t rest = sep + 3;
    std::size_t end = rest;
    while (end < text.size() && !EndsUrl(text[end])) ++end;
    const std::size_t at = text.substr(rest, end - rest).rfind('@');
    out.append(text.substr(i, rest - i));
    if (at == std::string_view::npos) {
      out.append(text.substr(rest, end - rest));
    } else {
      out.append(text.substr(rest + at + 1, end - rest - at - 1));
    }
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

absl::Status StatusFromError(const bson_error_t& error, const CredentialScrubber& scrubber) {
  std::string message = scrubber.Scrub(error.message);
  if (message.empty()) message = absl::StrCat("MongoDB error ", error.domain, ".", error.code);
  absl::Status status(CodeFor(error), message);
  status.SetPayload(kPayloadUrl, absl::Cord(absl::StrCat(error.domain, ":", error.code)));
  return status;
}

std::optional<int> MongoErrorCode(const absl::Status& status) {
  const auto payload = status.GetPayload(kPayloadUrl);
  if (!payload.has_value()) return std::nullopt;
  const std::string text(*payload);
  const std::size_t colon = text.find(':');
  int code = 0;
  // Only the part after the colon is parsed, so "3:11000" gives 11000. Text that is no number, or
  // one too large for int, gives nullopt.
  if (colon == std::string::npos || !absl::SimpleAtoi(text.substr(colon + 1), &code)) {
    return std::nullopt;
  }
  return code;
}

bool IsDuplicateKeyError(const absl::Status& status) {
  const std::optional<int> code = MongoErrorCode(status);
  // Keep these codes in step with the kAlreadyExists cases of CodeFor. An AlreadyExists status
  // without the payload answers false here.
  return code.has_value() && (*code == 11000 || *code == 11001 || *code == 12582);
}

}  // namespace vornal::mongo
