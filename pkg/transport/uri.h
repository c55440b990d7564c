#ifndef VORNAL_PKG_TRANSPORT_URI_H_
#define VORNAL_PKG_TRANSPORT_URI_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::transport {

// A URL taken apart by the generic syntax: scheme:[//[user[:password]@]host[:port]]path[?query].
struct Uri {
  std::string scheme;  // lower case
  bool has_user_info = false;
  // Decoded user name and password (secrets: never logged).
  std::string user;
  std::string password;
  // The host part as written: host and port ("db.example.com:6379", "[::1]:6379", "cache").
  std::string host_port;
  // The host without port or IPv6 brackets, and the port text (empty when none is given).
  std::string host;
  std::string port;
  // Decoded path, and the query as written.
  std::string path;
  std::string raw_query;
};

// InvalidArgument for text that is no URL: a missing or bad scheme, a control character or
// space, an invalid percent escape, an unclosed IPv6 bracket, a port that is not a number.
// No error text repeats any part of the URL, since user information may be in it.
absl::StatusOr<Uri> ParseUri(std::string_view text);

// Percent-decodes `text`; InvalidArgument for a "%" not followed by two hex digits.
absl::StatusOr<std::string> PercentDecode(std::string_view text);

}  // namespace vornal::transport

#endif  // VORNAL_PKG_TRANSPORT_URI_H_
