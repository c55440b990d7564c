#include "pkg/email/new_mailer.h"

#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/email/send_grid_mailer.h"
#include "pkg/email/submission_mailer.h"
#include "pkg/email/testing/fake_smtp_server.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"

namespace vornal::email {
namespace {

using ::testing::Contains;
using testing::FakeSmtpServer;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kWelcomeMessage[] = "Subject: Welcome\r\n\r\nConfirm your address.\r\n";

MailerSettings Settings(std::string sendgrid_username, std::string sendgrid_password,
                        std::string smtp_url, std::string email_domain = "") {
  return MailerSettings{.sendgrid_username = std::move(sendgrid_username),
                        .sendgrid_password = std::move(sendgrid_password),
                        .smtp_url = std::move(smtp_url),
                        .email_domain = std::move(email_domain)};
}

MailerSettings SmtpUrl(std::string url, std::string email_domain = "") {
  return Settings("", "", std::move(url), std::move(email_domain));
}

Recipient To(std::string email, std::string display_name = "") {
  return Recipient{.email = std::move(email), .display_name = std::move(display_name)};
}

FakeSmtpServer::Config Loopback(bool offer_auth = true) {
  FakeSmtpServer::Config config;
  config.offer_auth = offer_auth;
  return config;
}

TEST(NewMailerTest, ChoosesTheTransportBySettings) {
  enum class Want { kSendGrid, kSubmission, kNone };
  struct Case {
    const char* name;
    MailerSettings settings;
    Want want;
    const char* line;  // a log line that must be written, or null
  };
  const Case kCases[] = {
      {"SendGrid wins over smtp-url", Settings("sg", "sg-topsecret", "smtp://h:25"),
       Want::kSendGrid, nullptr},
      {"SendGrid user alone", Settings("sg", "", "smtp://h:25"), Want::kSubmission, nullptr},
      {"smtp-url without port", SmtpUrl("smtp://mail.example.com"), Want::kSubmission, nullptr},
      {"malformed smtp-url", SmtpUrl("smtp://me:top-secret@mail.example.com:2 5"), Want::kNone,
       "level=error msg=\"Malformed SMTP_URL is being ignored\" error="},
      {"nothing", Settings("", "", ""), Want::kNone,
       "level=warning msg=\"No SMTP provider configured; email services will be unavailable\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog captured;
    const std::unique_ptr<Mailer> mailer = NewMailer(c.settings);
    switch (c.want) {
      case Want::kSendGrid:
        EXPECT_NE(dynamic_cast<SendGridMailer*>(mailer.get()), nullptr);
        break;
      case Want::kSubmission:
        EXPECT_NE(dynamic_cast<SubmissionMailer*>(mailer.get()), nullptr);
        break;
      case Want::kNone:
        EXPECT_EQ(mailer, nullptr);
        EXPECT_TRUE(captured.Contains(
            "msg=\"No SMTP provider configured; email services will be unavailable\""));
        break;
    }
    if (c.line != nullptr) {
      EXPECT_TRUE(captured.Contains(c.line));
    }
    for (const std::string& line : captured.Lines()) EXPECT_THAT(line, Not(HasSubstr("secret")));
  }
}

TEST(SubmissionMailerTest, DeliversWithTheUrlsCredentialsToTheParsedAddress) {
  FakeSmtpServer server(Loopback());
  const std::unique_ptr<Mailer> mailer = NewMailer(
      SmtpUrl("smtp://me:p%40ss-topsecret@127.0.0.1:" + server.port_text(), "vornal.example"));
  ASSERT_NE(mailer, nullptr);
  log::SetLevel(log::Level::kTrace);
  log::CapturedLog captured;
  const absl::Status status = mailer->SendEmail(To("Alice <alice@example.com>", "Alice"), kWelcomeMessage);
  log::SetLevel(log::Level::kInfo);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_THAT(
      server.Commands(),
      ::testing::ElementsAre("EHLO localhost", testing::PlainAuthCommand("me", "p@ss-topsecret"),
                             "MAIL FROM:<concierge@vornal.example> BODY=8BITMIME",
                             "RCPT TO:<alice@example.com>", "DATA", "QUIT"));
  EXPECT_EQ(server.Data(), std::string(kWelcomeMessage) + ".\r\n");
  EXPECT_TRUE(captured.Contains("level=trace msg=\"SubmissionMailer:SendEmail()\" to=Alice"));
  for (const std::string& line : captured.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("topsecret")));
  }
}

TEST(SubmissionMailerTest, WithoutUserInformationAuthenticatesEmptyAndNeedsAuth) {
  FakeSmtpServer with_auth(Loopback());
  const std::unique_ptr<Mailer> mailer =
      NewMailer(SmtpUrl("smtp://127.0.0.1:" + with_auth.port_text()));
  ASSERT_TRUE(mailer->SendEmail(To("bob@example.com"), kWelcomeMessage).ok());
  EXPECT_THAT(with_auth.Commands(), Contains(testing::PlainAuthCommand("", "")));
  EXPECT_THAT(with_auth.Commands(), Contains("MAIL FROM:<concierge@> BODY=8BITMIME"));

  FakeSmtpServer without_auth(Loopback(false));
  const std::unique_ptr<Mailer> refused =
      NewMailer(SmtpUrl("smtp://127.0.0.1:" + without_auth.port_text()));
  EXPECT_EQ(refused->SendEmail(To("bob@example.com"), kWelcomeMessage).code(),
            absl::StatusCode::kFailedPrecondition);
}

TEST(SubmissionMailerTest, UrlWithoutPortFailsWhenConnecting) {
  const std::unique_ptr<Mailer> mailer = NewMailer(SmtpUrl("smtp://127.0.0.1"));
  ASSERT_NE(mailer, nullptr);
  EXPECT_EQ(mailer->SendEmail(To("bob@example.com"), kWelcomeMessage).code(),
            absl::StatusCode::kUnavailable);
}

TEST(SubmissionMailerTest, RefusesARecipientThatIsNoAddress) {
  FakeSmtpServer server(Loopback());
  const std::unique_ptr<Mailer> mailer =
      NewMailer(SmtpUrl("smtp://127.0.0.1:" + server.port_text()));
  EXPECT_EQ(mailer->SendEmail(To("bob@example.com\r\nRCPT TO:<eve@evil.test>"), kWelcomeMessage).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_FALSE(server.Connected());
}

TEST(SendGridMailerTest, AuthenticatesWithTheSendGridCredentialsAtTheRelay) {
  FakeSmtpServer relay(Loopback());
  SendGridMailer mailer("apikey", "SG.topsecret", "vornal.example");
  mailer.SetRelayForTest("127.0.0.1", relay.port_text());
  log::SetLevel(log::Level::kTrace);
  log::CapturedLog captured;
  const absl::Status status = mailer.SendEmail(To("carol@example.com", "Carol"), kWelcomeMessage);
  log::SetLevel(log::Level::kInfo);
  ASSERT_TRUE(status.ok()) << status;
  EXPECT_THAT(relay.Commands(), Contains(testing::PlainAuthCommand("apikey", "SG.topsecret")));
  EXPECT_THAT(relay.Commands(), Contains("RCPT TO:<carol@example.com>"));
  EXPECT_TRUE(captured.Contains("msg=\"SendGridMailer:SendEmail()\" to=Carol"));
  for (const std::string& line : captured.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("topsecret")));
  }
}

}  // namespace
}  // namespace vornal::email
