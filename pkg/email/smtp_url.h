#ifndef VORNAL_PKG_EMAIL_SMTP_URL_H_
#define VORNAL_PKG_EMAIL_SMTP_URL_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::email {

// The parts of `smtp-url` the submission mailer uses: scheme://[user[:password]@]host[:port].
// The scheme is read but not used.
struct SmtpUrl {
  // The host part as written ("mail.example.com:587"), and split: host without port or IPv6
  // brackets, and the port text (empty when none is given).
  std::string host_port;
  std::string host;
  std::string port;
  // Decoded; both empty without user information. Secrets: never logged.
  std::string user;
  std::string password;
};

// InvalidArgument for text that is no URL by the generic syntax (transport::ParseUri: a bad
// scheme, a control character or space, a bad percent escape, a port that is not a number);
// the error texts never repeat the URL.
absl::StatusOr<SmtpUrl> ParseSmtpUrl(std::string_view text);

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_SMTP_URL_H_
