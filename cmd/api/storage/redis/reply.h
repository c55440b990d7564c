#ifndef VORNAL_CMD_API_STORAGE_REDIS_REPLY_H_
#define VORNAL_CMD_API_STORAGE_REDIS_REPLY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"

namespace vornal::redis {

// One reply of the Redis protocol (RESP2), owned:
//
//   kString   a bulk string ("$"), any bytes        text()
//   kStatus   a simple string ("+OK")               text()
//   kError    an error ("-ERR ...")                 text(), ToStatus()
//   kInteger  an integer (":")                      integer()
//   kNil      the nil bulk string or array          (nothing)
//   kArray    an array of replies ("*")             elements()
//
// The client answers error replies of single commands as a non-OK status (ErrorReplyStatus);
// a Reply of kError is seen only inside the replies of a pipeline.
class Reply {
 public:
  enum class Type { kString, kStatus, kError, kInteger, kNil, kArray };

  Reply() = default;  // kNil
  static Reply String(std::string text) { return Reply(Type::kString, std::move(text)); }
  static Reply Status(std::string text) { return Reply(Type::kStatus, std::move(text)); }
  static Reply Error(std::string text) { return Reply(Type::kError, std::move(text)); }
  static Reply Integer(int64_t value);
  static Reply Nil() { return Reply(); }
  static Reply Array(std::vector<Reply> elements);

  Type type() const { return type_; }
  bool is_nil() const { return type_ == Type::kNil; }
  bool is_error() const { return type_ == Type::kError; }
  // The bytes of a string, status or error reply; empty for other types.
  const std::string& text() const { return text_; }
  // The value of an integer reply; 0 for other types.
  int64_t integer() const { return integer_; }
  // The elements of an array reply; empty for other types.
  const std::vector<Reply>& elements() const { return elements_; }

  // OK unless this is an error reply, which gives ErrorReplyStatus(text()).
  absl::Status ToStatus() const;

 private:
  Reply(Type type, std::string text) : type_(type), text_(std::move(text)) {}

  Type type_ = Type::kNil;
  std::string text_;
  int64_t integer_ = 0;
  std::vector<Reply> elements_;
};

// The status for an error reply of the server, code chosen by its first word: NOAUTH and
// WRONGPASS Unauthenticated, NOPERM PermissionDenied, WRONGTYPE FailedPrecondition, NOSCRIPT
// NotFound, OOM ResourceExhausted, LOADING, BUSY, MASTERDOWN, READONLY and TRYAGAIN
// Unavailable, anything else (ERR included) Unknown. The message is the server's text.
absl::Status ErrorReplyStatus(std::string_view text);

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_REPLY_H_
