#include "pkg/email/plain_auth.h"

#include <utility>

namespace vornal::email {

bool IsLocalHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

PlainAuth::PlainAuth(std::string identity, std::string username, std::string password,
                     std::string host)
    : identity_(std::move(identity)),
      username_(std::move(username)),
      password_(std::move(password)),
      host_(std::move(host)) {}

absl::StatusOr<std::string> PlainAuth::Start(std::string_view server_name, bool tls) const {
  if (!tls && !IsLocalHost(server_name)) {
    return absl::FailedPreconditionError(
        "refusing to send SMTP credentials over an unencrypted connection");
  }
  if (server_name != host_) {
    return absl::FailedPreconditionError(
        "the SMTP server's host name differs from the one the credentials are for");
  }
  std::string response = identity_;
  response.push_back('\0');
  response += username_;
  response.push_back('\0');
  response += password_;
  return response;
}

}  // namespace vornal::email
