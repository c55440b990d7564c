/*
 * Sends each e-mail as one SMTP delivery of its own through DeliverMail, holding only the login,
 * the sender and the relay address between calls. ParseAddress checks the recipient first, so a
 * bad address fails before any connection is opened.
 */
#include "pkg/email/send_grid_mailer.h"

#include <utility>

#include "pkg/email/address.h"
#include "pkg/email/smtp_delivery.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::email {
namespace {

// SendGrid's published SMTP relay.
constexpr char kRelayHost[] = "smtp.sendgrid.net";
constexpr char kRelayPort[] = "587";

}  // namespace

SendGridMailer::SendGridMailer(std::string smtp_user, std::string smtp_pass,
                               std::string email_domain)
    : smtp_user_(std::move(smtp_user)),
      smtp_pass_(std::move(smtp_pass)),
      sender_("concierge@" + email_domain),
      relay_host_(kRelayHost),
      relay_port_(kRelayPort) {}

void SendGridMailer::SetRelayForTest(std::string host, std::string port) {
  relay_host_ = std::move(host);
  relay_port_ = std::move(port);
}

// relay_host_ serves as both the server and the host of the PlainAuth, because PlainAuth refuses a
// server name other than its own.
absl::Status SendGridMailer::SendEmail(const Recipient& to, std::string_view message) {
  log::Trace("SendGridMailer:SendEmail()", {{"to", to.display_name}});
  ASSIGN_OR_RETURN(std::string recipient, ParseAddress(to.email));
  return DeliverMail(SmtpDelivery{
      .host = relay_host_,
      .port = relay_port_,
      .auth = PlainAuth("", smtp_user_, smtp_pass_, relay_host_),
      .from = sender_,
      .to = std::move(recipient),
      .message = message,
  });
}

}  // namespace vornal::email
