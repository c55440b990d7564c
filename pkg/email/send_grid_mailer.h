#ifndef VORNAL_PKG_EMAIL_SEND_GRID_MAILER_H_
#define VORNAL_PKG_EMAIL_SEND_GRID_MAILER_H_

#include <string>
#include <string_view>

#include "pkg/email/mailer.h"

namespace vornal::email {

// Delivers through SendGrid's SMTP relay (smtp.sendgrid.net, port 587), authenticating with
// the SendGrid user and password; the sender is "concierge@" and the e-mail domain.
class SendGridMailer : public Mailer {
 public:
  // `smtp_pass` is a secret: never logged.
  SendGridMailer(std::string smtp_user, std::string smtp_pass, std::string email_domain);

  absl::Status SendEmail(const Recipient& to, std::string_view message) override;

  // Points the mailer at a stand-in relay, whose host name the credentials are then made for.
  void SetRelayForTest(std::string host, std::string port);

 private:
  const std::string smtp_user_;
  const std::string smtp_pass_;
  const std::string sender_;
  std::string relay_host_;
  std::string relay_port_;
};

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_SEND_GRID_MAILER_H_
