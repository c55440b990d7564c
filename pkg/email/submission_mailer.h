#ifndef VORNAL_PKG_EMAIL_SUBMISSION_MAILER_H_
#define VORNAL_PKG_EMAIL_SUBMISSION_MAILER_H_

#include <string>
#include <string_view>

#include "pkg/email/mailer.h"
#include "pkg/email/smtp_url.h"

namespace vornal::email {

// Delivers through the SMTP server of `smtp-url`: its host part names the server (a missing
// port fails every delivery when connecting), its user information gives the credentials
// (both empty without it); the sender is "concierge@" and the e-mail domain.
class SubmissionMailer : public Mailer {
 public:
  SubmissionMailer(SmtpUrl smtp_url, std::string email_domain);

  absl::Status SendEmail(const Recipient& to, std::string_view message) override;

 private:
  const SmtpUrl smtp_url_;
  const std::string sender_;
};

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_SUBMISSION_MAILER_H_
