#ifndef VORNAL_PKG_EMAIL_PLAIN_AUTH_H_
#define VORNAL_PKG_EMAIL_PLAIN_AUTH_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::email {

// SMTP PLAIN authentication (RFC 4616) made for one server host name. The credentials are
// given only over TLS or to the local host ("localhost", 127.0.0.1, ::1), and only to the
// host they were made for.
class PlainAuth {
 public:
  // `host`: the server's host name without port. `password` is a secret: never logged.
  PlainAuth(std::string identity, std::string username, std::string password, std::string host);

  // The initial response (identity NUL username NUL password) for the server `server_name`
  // reached over a connection that is encrypted or not. FailedPrecondition without it when
  // the connection is cleartext to another host, or `server_name` is not the host.
  absl::StatusOr<std::string> Start(std::string_view server_name, bool tls) const;

  const std::string& host() const { return host_; }

 private:
  std::string identity_;
  std::string username_;
  std::string password_;
  std::string host_;
};

// Whether credentials may travel in clear to `host`.
bool IsLocalHost(std::string_view host);

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_PLAIN_AUTH_H_
