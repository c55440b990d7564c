// The two registration e-mails, composed as complete messages: header lines in a fixed order,
// an empty line and the body, with CR LF line ends and no other header. Account values are
// inserted as stored, except that CR and LF are removed from every value placed in a header
// line, so that no stored text can add a header.

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "pkg/email/mailer.h"

namespace vornal::usergrpcserver {
namespace {

std::string HeaderValue(const std::string& value) {
  return absl::StrReplaceAll(value, {{"\r", ""}, {"\n", ""}});
}

std::string ConciergeAddress() {
  return absl::StrCat("concierge@", settings::GetString("email-domain"));
}

}  // namespace

absl::Status UserGrpcServer::sendConfirmEmail(const model::User& user,
                                              const std::string& token) const {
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
  return c_.mailer->SendEmail(
      email::Recipient{.email = user.email, .display_name = user.DisplayName()}, message);
}

absl::Status UserGrpcServer::sendNewUserNotificationEmail(const model::User& user) const {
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
  return c_.mailer->SendEmail(
      email::Recipient{.email = concierge, .display_name = "Vornal Concierge"}, message);
}

}  // namespace vornal::usergrpcserver
