#include "pkg/email/submission_mailer.h"

#include <utility>

#include "pkg/email/address.h"
#include "pkg/email/smtp_delivery.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::email {

SubmissionMailer::SubmissionMailer(SmtpUrl smtp_url, std::string email_domain)
    : smtp_url_(std::move(smtp_url)), sender_("concierge@" + email_domain) {}

absl::Status SubmissionMailer::SendEmail(const Recipient& to, std::string_view message) {
  log::Trace("SubmissionMailer:SendEmail()", {{"to", to.display_name}});
  ASSIGN_OR_RETURN(std::string recipient, ParseAddress(to.email));
  return DeliverMail(SmtpDelivery{
      .host = smtp_url_.host,
      .port = smtp_url_.port,
      .auth = PlainAuth("", smtp_url_.user, smtp_url_.password, smtp_url_.host),
      .from = sender_,
      .to = std::move(recipient),
      .message = message,
  });
}

}  // namespace vornal::email
