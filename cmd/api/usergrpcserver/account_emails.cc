// The two registration e-mails, composed as complete messages: header lines in a fixed order,
// an empty line and the body, with CR LF line ends and no other header. Account values are
// inserted as stored, except that CR and LF are removed from every value placed in a header
// line, so that no stored text can add a header.

#include <memory>
#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/sched/condition.h"
#include "pkg/email/mail_queue.h"
#include "pkg/email/mailer.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {
namespace {

std::string HeaderValue(const std::string& value) {
  return absl::StrReplaceAll(value, {{"\r", ""}, {"\n", ""}});
}

std::string ConciergeAddress() {
  return absl::StrCat("concierge@", settings::GetString("email-domain"));
}

std::string ConfirmEmailMessage(const model::User& user, const std::string& token) {
  const std::string concierge = HeaderValue(ConciergeAddress());
  const std::string message = absl::StrCat(
      "From: Vornal concierge <", concierge, ">\r\n",                             //
      "To: \"", HeaderValue(user.first), " ", HeaderValue(user.last), "\" <",     //
      HeaderValue(user.email), ">\r\n",                                           //
      "Subject: Confirm your email address for ",                                 //
      HeaderValue(settings::GetString("email-domain")), "\r\n",                   //
      "Content-Type: text/html\r\n",                                              //
      "\r\n",                                                                     //
      "<html><body>Please click <a href=\"", settings::GetString("console-url"),  //
      "/confirm-email/", token, "\">here</a> to confirm your email address.</body></html>");
  return message;
}

email::Recipient ConfirmEmailRecipient(const model::User& user) {
  return email::Recipient{.email = user.email, .display_name = user.DisplayName()};
}

std::string NewUserNotificationMessage(const model::User& user) {
  const std::string concierge = ConciergeAddress();
  const std::string header_concierge = HeaderValue(concierge);
  const std::string message = absl::StrCat(
      "From: Vornal Concierge <", header_concierge, ">\r\n",                          //
      "To: Vornal Concierge <", header_concierge, ">\r\n",                            //
      "Subject: New user: \"", HeaderValue(user.first), " ", HeaderValue(user.last),  //
      "\" <", HeaderValue(user.email), ">\r\n",                                       //
      "Content-Type: text/plain\r\n",                                                 //
      "\r\n",                                                                         //
      "A new user has registered.");
  return message;
}

email::Recipient NewUserNotificationRecipient() {
  return email::Recipient{.email = ConciergeAddress(), .display_name = "Vornal Concierge"};
}

}  // namespace

absl::Status UserGrpcServer::sendConfirmEmail(const model::User& user,
                                              const std::string& token) const {
  return c_.mailer->SendEmail(ConfirmEmailRecipient(user), ConfirmEmailMessage(user, token));
}

absl::Status UserGrpcServer::sendNewUserNotificationEmail(const model::User& user) const {
  return c_.mailer->SendEmail(NewUserNotificationRecipient(), NewUserNotificationMessage(user));
}

absl::Status UserGrpcServer::queueConfirmEmail(const model::User& user, const std::string& token,
                                               absl::Status* delivery) const {
  // The sign-up answers whether its confirmation went out, so it waits for the delivery; the
  // queue still bounds how many deliveries the relay sees at once. The outcome is shared with
  // the sender, which notifies after letting go of the lock: by then the waiter may have seen
  // `done` and returned.
  struct Outcome {
    std::mutex mu;
    sched::Condition delivered;
    bool done = false;
    absl::Status sent;
  };
  const auto outcome = std::make_shared<Outcome>();
  RETURN_IF_ERROR(c_.mail_queue->Enqueue(ConfirmEmailRecipient(user),
                                         ConfirmEmailMessage(user, token),
                                         [outcome](const absl::Status& sent) {
                                           {
                                             const std::lock_guard<std::mutex> lock(outcome->mu);
                                             outcome->done = true;
                                             outcome->sent = sent;
                                           }
                                           outcome->delivered.NotifyAll();
                                         }));
  std::unique_lock<std::mutex> lock(outcome->mu);
  outcome->delivered.Wait(lock, [&] { return outcome->done; });
  *delivery = outcome->sent;
  return absl::OkStatus();
}

void UserGrpcServer::queueNewUserNotificationEmail(const model::User& user) const {
  const auto logged = [logger = logger_](const absl::Status& sent) {
    if (!sent.ok()) {
      logger.Error("Failed sending concierge a notification of new user", {{"error", sent}});
      return;
    }
    logger.Debug("New user registration notification email sent to concierge");
  };
  if (absl::Status queued = c_.mail_queue->Enqueue(NewUserNotificationRecipient(),
                                                   NewUserNotificationMessage(user), logged);
      !queued.ok()) {
    logged(queued);
  }
}

}  // namespace vornal::usergrpcserver
