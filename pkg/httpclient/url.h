#ifndef VORNAL_PKG_HTTPCLIENT_URL_H_
#define VORNAL_PKG_HTTPCLIENT_URL_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::httpclient {

// An absolute URL taken apart: scheme://user:password@host:port/path?query. Parsing is
// libcurl's, so what a request is sent to is exactly what was parsed; schemes libcurl does
// not speak ("victoriametrics", "influx") parse too.
//
// User information is kept apart from the rest on purpose: String() and Redacted() never
// contain it, so a URL text that reaches a request line, a log or an error carries no
// credentials. Whoever needs them asks user() and password().
//
// A plain value; not synchronised.
class Url {
 public:
  // InvalidArgument when `text` is no absolute URL with a host.
  static absl::StatusOr<Url> Parse(std::string_view text);

  // Lower case.
  const std::string& scheme() const { return scheme_; }
  // Percent-decoded; empty when absent. has_user() tells "u@" and ":p@" from none.
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  bool has_user() const { return has_user_; }
  // An IPv6 address keeps its brackets.
  const std::string& host() const { return host_; }
  // Digits, or empty when the URL names no port.
  const std::string& port() const { return port_; }
  // As written (percent-encoded); "/" when the URL has none.
  const std::string& path() const { return path_; }
  // Without the "?"; empty when none.
  const std::string& raw_query() const { return raw_query_; }

  // The path with its percent-escapes decoded.
  std::string DecodedPath() const;

  void set_scheme(std::string scheme) { scheme_ = std::move(scheme); }
  // REQUIRES: `path` is empty or starts with "/", and is percent-encoded.
  void set_path(std::string path) { path_ = std::move(path); }
  void set_raw_query(std::string raw_query) { raw_query_ = std::move(raw_query); }
  void ClearUser();

  // scheme://host[:port]path[?query]: the URL to send a request to, without user
  // information.
  std::string String() const;
  // scheme://host[:port]path: the form for log lines and error texts (no user
  // information, no query, which may carry secrets too).
  std::string Redacted() const;

 private:
  std::string scheme_;
  std::string user_;
  std::string password_;
  bool has_user_ = false;
  std::string host_;
  std::string port_;
  std::string path_ = "/";
  std::string raw_query_;
};

// The log form of a URL text (see Url::Redacted()), or "<invalid URL>" when it does not
// parse: never more than scheme, host, port and path.
std::string RedactedUrl(std::string_view text);

// Percent-encodes every byte but the unreserved ones (letters, digits, "-._~"): fit for a
// single path segment and for a query or form name or value.
std::string PercentEncode(std::string_view text);

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace vornal::httpclient

#endif  // VORNAL_PKG_HTTPCLIENT_URL_H_
