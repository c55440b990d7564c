#include "pkg/email/new_mailer.h"

#include "pkg/email/send_grid_mailer.h"
#include "pkg/email/smtp_url.h"
#include "pkg/email/submission_mailer.h"
#include "pkg/log/log.h"

namespace vornal::email {

std::unique_ptr<Mailer> NewMailer(const MailerSettings& settings) {
  if (!settings.sendgrid_username.empty() && !settings.sendgrid_password.empty()) {
    return std::make_unique<SendGridMailer>(settings.sendgrid_username, settings.sendgrid_password,
                                            settings.email_domain);
  }
  if (!settings.smtp_url.empty()) {
    absl::StatusOr<SmtpUrl> url = ParseSmtpUrl(settings.smtp_url);
    if (url.ok()) return std::make_unique<SubmissionMailer>(*std::move(url), settings.email_domain);
    log::Error("Malformed SMTP_URL is being ignored", {{"error", url.status()}});
  }
  log::Warn("No SMTP provider configured; email services will be unavailable");
  return nullptr;
}

}  // namespace vornal::email
