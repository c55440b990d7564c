#include "cmd/api/storage/redis/reply.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace vornal::redis {

Reply Reply::Integer(int64_t value) {
  Reply reply;
  reply.type_ = Type::kInteger;
  reply.integer_ = value;
  return reply;
}

Reply Reply::Array(std::vector<Reply> elements) {
  Reply reply;
  reply.type_ = Type::kArray;
  reply.elements_ = std::move(elements);
  return reply;
}

absl::Status Reply::ToStatus() const {
  return is_error() ? ErrorReplyStatus(text_) : absl::OkStatus();
}

absl::Status ErrorReplyStatus(std::string_view text) {
  const std::string_view word = text.substr(0, text.find(' '));
  absl::StatusCode code = absl::StatusCode::kUnknown;
  if (word == "NOAUTH" || word == "WRONGPASS") {
    code = absl::StatusCode::kUnauthenticated;
  } else if (word == "NOPERM") {
    code = absl::StatusCode::kPermissionDenied;
  } else if (word == "WRONGTYPE") {
    code = absl::StatusCode::kFailedPrecondition;
  } else if (word == "NOSCRIPT") {
    code = absl::StatusCode::kNotFound;
  } else if (word == "OOM") {
    code = absl::StatusCode::kResourceExhausted;
  } else if (word == "LOADING" || word == "BUSY" || word == "MASTERDOWN" || word == "READONLY" ||
             word == "TRYAGAIN") {
    code = absl::StatusCode::kUnavailable;
  }
  return absl::Status(code, absl::StrCat("Redis: ", std::string(text)));
}

}  // namespace vornal::redis
