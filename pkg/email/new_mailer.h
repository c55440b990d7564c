#ifndef VORNAL_PKG_EMAIL_NEW_MAILER_H_
#define VORNAL_PKG_EMAIL_NEW_MAILER_H_

#include <memory>
#include <string>

#include "pkg/email/mailer.h"

namespace vornal::email {

// The settings the mail transport is chosen by: `sendgrid-username`, `sendgrid-password`,
// `smtp-url` and `email-domain`.
struct MailerSettings {
  std::string sendgrid_username;
  std::string sendgrid_password;
  std::string smtp_url;
  std::string email_domain;
};

// The mail transport: SendGrid when both SendGrid settings are set, else the SMTP server of
// `smtp-url` when it is set and parses (an unparsable one is logged "Malformed SMTP_URL is
// being ignored"), else none, with the warning "No SMTP provider configured; email services
// will be unavailable".
std::unique_ptr<Mailer> NewMailer(const MailerSettings& settings);

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_NEW_MAILER_H_
