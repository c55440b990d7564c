#include "pkg/email/smtp_delivery.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/email/smtp_connection.h"
#include "pkg/email/testing/fake_smtp_server.h"

namespace vornal::email {
namespace {

using ::testing::ElementsAre;
using testing::FakeSmtpServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds a line that starts with a dot and a line ended by a bare LF, so a delivery shows both
// changes that EncodeData makes. SmtpDelivery only views the text, which is why it has static
// storage.
constexpr char kMessage[] =
    "From: concierge@example.com\r\nTo: alice@example.com\r\nSubject: Hi\r\n\r\n"
    "Line one\r\n.starts with a dot\nbare LF above\r\n";

// Makes the credentials for the same `host` that is dialled, as PlainAuth requires; tests change
// single fields afterwards. The short time-out keeps a stuck exchange from waiting the default
// five minutes.
SmtpDelivery DeliveryTo(const std::string& host, const FakeSmtpServer& server) {
  return SmtpDelivery{
      .host = host,
      .port = server.port_text(),
      .auth = PlainAuth("", "mailer", "pa55-topsecret", host),
      .from = "concierge@example.com",
      .to = "alice@example.com",
      .message = kMessage,
      .timeout = absl::Seconds(5),
  };
}

// Whether any line with credentials went over cleartext.
bool CredentialsInClear(const std::vector<FakeSmtpServer::Line>& lines) {
  for (const FakeSmtpServer::Line& line : lines) {
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    if (!line.tls && line.text.rfind("AUTH", 0) == 0) return true;
  }
  return false;
}

// The certificates of the STARTTLS servers, trusted through SSL_CERT_FILE as any OpenSSL
// program can be told.
class TlsCertificates : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the path has to be a writable string and is copied
    // to dir_ only afterwards.
    std::string dir = std::filesystem::temp_directory_path() / "vornal-smtp-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    certificates_ = testing::MakeTestCertificates(dir_);
    ASSERT_FALSE(certificates_.ca_file.empty()) << "openssl could not make certificates";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload does not throw when the clean-up fails.
    std::filesystem::remove_all(dir_, ignored);
  }
  static const testing::TestCertificates& certificates() { return certificates_; }

 private:
  std::string dir_;
  // Static because GoogleTest owns the environment object and the tests reach the paths through
  // the class alone.
  static inline testing::TestCertificates certificates_;
};
// Registered during static initialisation, so that SetUp runs before any test; GoogleTest takes
// ownership of the object and deletes it.
const ::testing::Environment* const kCertificates =
    ::testing::AddGlobalTestEnvironment(new TlsCertificates);

// With `tls`, reads the certificate paths that SetUp fills in, so call it from a test body and not
// from a static initialiser.
FakeSmtpServer::Config Server(const std::string& address, bool tls = false) {
  FakeSmtpServer::Config config;
  config.address = address;
  if (tls) {
    config.cert_file = TlsCertificates::certificates().cert_file;
    config.key_file = TlsCertificates::certificates().key_file;
  }
  return config;
}

FakeSmtpServer::Config WithoutAuth() {
  FakeSmtpServer::Config config;
  config.offer_auth = false;
  return config;
}

FakeSmtpServer::Config HeloOnly() {
  FakeSmtpServer::Config config;
  config.ehlo = false;
  return config;
}

// A 535 to AUTH becomes Unauthenticated; a 4xx code here would be reported as Unavailable instead.
FakeSmtpServer::Config RefusingCredentials() {
  FakeSmtpServer::Config config;
  config.auth_reply = "535 5.7.8 Authentication credentials invalid";
  return config;
}

// Trusts the test CA for as long as the object lives. StartTls makes a new TLS context for each
// handshake, so the variable must be set when DeliverMail runs. The setting is process-wide, and
// the destructor removes it so that later tests do not trust the CA by accident.
class TrustTestCa {
 public:
  TrustTestCa() { setenv("SSL_CERT_FILE", TlsCertificates::certificates().ca_file.c_str(), 1); }
  ~TrustTestCa() { unsetenv("SSL_CERT_FILE"); }
};

TEST(DeliverMailTest, LoopbackServerWithAuthGetsTheWholeExchange) {
  FakeSmtpServer server(Server("127.0.0.1"));
  ASSERT_TRUE(DeliverMail(DeliveryTo("127.0.0.1", server)).ok());
  EXPECT_THAT(server.Commands(),
              ElementsAre("EHLO localhost", testing::PlainAuthCommand("mailer", "pa55-topsecret"),
                          "MAIL FROM:<concierge@example.com> BODY=8BITMIME",
                          "RCPT TO:<alice@example.com>", "DATA", "QUIT"));
  // The dot line arrives with two dots, the bare LF as CRLF, and the closing "." follows the last
  // line without an extra empty line.
  EXPECT_EQ(server.Data(),
            "From: concierge@example.com\r\nTo: alice@example.com\r\nSubject: Hi\r\n\r\n"
            "Line one\r\n..starts with a dot\r\nbare LF above\r\n.\r\n");
}

TEST(DeliverMailTest, StartTlsComesBeforeTheCredentials) {
  TrustTestCa trust;
  // 127.0.0.2 is loopback to the kernel but no local host to the mailer: TLS is a must.
  FakeSmtpServer server(Server("127.0.0.2", true));
  const absl::Status status = DeliverMail(DeliveryTo("127.0.0.2", server));
  ASSERT_TRUE(status.ok()) << status;
  const std::vector<FakeSmtpServer::Line> lines = server.Lines();
  EXPECT_FALSE(CredentialsInClear(lines));
  // The second EHLO is required because the extensions learned in cleartext are replaced by those
  // announced over TLS; AUTH and 8BITMIME are taken from the second answer.
  EXPECT_THAT(server.Commands(), ElementsAre("EHLO localhost", "STARTTLS", "EHLO localhost",
                                             testing::PlainAuthCommand("mailer", "pa55-topsecret"),
                                             "MAIL FROM:<concierge@example.com> BODY=8BITMIME",
                                             "RCPT TO:<alice@example.com>", "DATA", "QUIT"));
  EXPECT_TRUE(lines.back().tls);
}

// With the CA trusted, only the address can make verification fail. DeliverMail returns straight
// after the failed handshake, so the server sees no QUIT.
TEST(DeliverMailTest, StartTlsVerifiesTheServersName) {
  TrustTestCa trust;
  // A trusted certificate, made for localhost and 127.0.0.2 only.
  FakeSmtpServer server(Server("127.0.0.3", true));
  const absl::Status status = DeliverMail(DeliveryTo("127.0.0.3", server));
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
  EXPECT_THAT(std::string(status.message()), HasSubstr("IP address mismatch"));
  EXPECT_THAT(server.Commands(), ElementsAre("EHLO localhost", "STARTTLS"));
}

TEST(DeliverMailTest, RefusesOrFailsWithoutSendingCredentials) {
  struct Case {
    const char* name;
    FakeSmtpServer::Config config;
    absl::StatusCode code;
    const char* text;
  };
  // The untrusted certificate case depends on no TrustTestCa being alive here: the same server and
  // address succeed in StartTlsComesBeforeTheCredentials, which has one.
  const Case kCases[] = {
      {"cleartext to a host that is not local", Server("127.0.0.2"),
       absl::StatusCode::kFailedPrecondition, "unencrypted"},
      {"no AUTH offered", WithoutAuth(), absl::StatusCode::kFailedPrecondition,
       "does not offer AUTH"},
      {"untrusted certificate", Server("127.0.0.2", true), absl::StatusCode::kUnavailable,
       "certificate verification"},
      {"credentials refused", RefusingCredentials(), absl::StatusCode::kUnauthenticated, "535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer server(c.config);
    const absl::Status status = DeliverMail(DeliveryTo(c.config.address, server));
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.text));
    // The error texts quote the server's reply, so this guards against the password turning up in
    // them.
    EXPECT_THAT(std::string(status.message()), ::testing::Not(HasSubstr("topsecret")));
    const std::vector<FakeSmtpServer::Line> lines = server.Lines();
    // Credentials may travel in clear to the local host only.
    if (c.config.address != "127.0.0.1") {
      EXPECT_FALSE(CredentialsInClear(lines));
    }
    // MAIL FROM opens the mail transaction; without it, no sender, recipient or message has been
    // sent.
    for (const FakeSmtpServer::Line& line : lines) {
      EXPECT_EQ(line.text.rfind("MAIL", 0), std::string::npos) << line.text;
    }
  }
}

TEST(DeliverMailTest, HeloOnlyServerIsSentNoAuthentication) {
  FakeSmtpServer server(HeloOnly());
  ASSERT_TRUE(DeliverMail(DeliveryTo("127.0.0.1", server)).ok());
  EXPECT_THAT(server.Commands(),
              ElementsAre("EHLO localhost", "HELO localhost", "MAIL FROM:<concierge@example.com>",
                          "RCPT TO:<alice@example.com>", "DATA", "QUIT"));
}

TEST(DeliverMailTest, ServerThatIsNotLocalGetsNoMessageWithoutTls) {
  struct Case {
    const char* name;
    bool ehlo;
    bool offer_auth;
    absl::StatusCode code;
    const char* text;
  };
  // The second server offers neither STARTTLS nor AUTH, and the expected text shows that the
  // missing TLS is reported first. In both cases the client still says QUIT, as the refusal is its
  // own decision.
  const Case kCases[] = {
      {"refuses EHLO: no HELO fallback", false, true, absl::StatusCode::kFailedPrecondition,
       "refused EHLO: 502"},
      {"EHLO without STARTTLS", true, false, absl::StatusCode::kFailedPrecondition,
       "does not offer STARTTLS"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer::Config config = Server("127.0.0.2");
    config.ehlo = c.ehlo;
    config.offer_auth = c.offer_auth;
    FakeSmtpServer server(config);
    const absl::Status status = DeliverMail(DeliveryTo("127.0.0.2", server));
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.text));
    EXPECT_THAT(server.Commands(), ElementsAre("EHLO localhost", "QUIT"));
    EXPECT_EQ(server.Data(), "");
  }
}

TEST(DeliverMailTest, RepliesOverTheLimitsFailTheDelivery) {
  std::string many_lines;
  // Each line takes 66 bytes with its CRLF, so the loop stops at 993 lines, or 65538 bytes, just
  // over the limit of 65536. ReadReply fails on the last of them and never gets to the closing
  // "220 ready".
  while (many_lines.size() <= SmtpConnection::kMaxReply) {
    many_lines += "220-" + std::string(60, 'm') + "\r\n";
  }
  struct Case {
    const char* name;
    std::string greeting;
    const char* error;  // null: delivered
  };
  // The first greeting is exactly 4096 bytes: 4 for "220 ", 4090 letters and 2 for CRLF. Its LF
  // sits at index 4095, the last one accepted. The second has its LF at index 4101 and fails.
  const Case kCases[] = {
      {"long line within the limit",
       "220 " + std::string(SmtpConnection::kMaxReplyLine - 6, 'l') + "\r\n", nullptr},
      {"line over the limit", "220 " + std::string(SmtpConnection::kMaxReplyLine, 'l') + "\r\n",
       "overlong reply line"},
      {"line over the limit without its end", std::string(1 << 20, 'l'), "overlong reply line"},
      {"endless multi-line reply", many_lines + "220 ready\r\n", "overlong reply"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeSmtpServer::Config config = Server("127.0.0.1");
    config.greeting = c.greeting;
    FakeSmtpServer server(config);
    const absl::Status status = DeliverMail(DeliveryTo("127.0.0.1", server));
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok()) << status;
    } else {
      EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable) << status;
      EXPECT_THAT(std::string(status.message()), HasSubstr(c.error));
      // The greeting is read before EHLO is sent, so a greeting that fails leaves the server
      // without a single command.
      EXPECT_THAT(server.Commands(), IsEmpty());
    }
  }
}

TEST(DeliverMailTest, LineBreaksNeverReachACommand) {
  FakeSmtpServer server(Server("127.0.0.1"));
  SmtpDelivery delivery = DeliveryTo("127.0.0.1", server);
  delivery.to = "alice@example.com>\r\nRCPT TO:<eve@evil.test";
  EXPECT_EQ(DeliverMail(delivery).code(), absl::StatusCode::kInvalidArgument);
  // Starts again from a valid delivery, so that only the sender can cause the second refusal.
  delivery = DeliveryTo("127.0.0.1", server);
  delivery.from = "concierge@example.com\nDATA";
  EXPECT_EQ(DeliverMail(delivery).code(), absl::StatusCode::kInvalidArgument);
  // The addresses are checked before dialling, so not even a connection is made.
  EXPECT_FALSE(server.Connected());
}

// Both names mean the local host, yet PlainAuth compares names and not the machines behind them.
// Start fails before AUTH is sent, so QUIT follows EHLO directly.
TEST(DeliverMailTest, WrongAuthenticationHostIsRefused) {
  FakeSmtpServer server(Server("127.0.0.1"));
  SmtpDelivery delivery = DeliveryTo("127.0.0.1", server);
  delivery.auth = PlainAuth("", "mailer", "pa55-topsecret", "localhost");
  const absl::Status status = DeliverMail(delivery);
  EXPECT_EQ(status.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(server.Commands(), ElementsAre("EHLO localhost", "QUIT"));
}

TEST(EncodeDataTest, EndsLinesWithCrlfAndStuffsDots) {
  struct Case {
    const char* name;
    std::string message;
    std::string data;
  };
  // An empty message counts as being at a line start, so only the closing "." is written. In
  // "a\r\r\nb" the first CR ends a line alone and the second pairs with the LF, which gives two
  // line ends, not three. In the smuggling cases the lone dot is doubled, so the commands after it
  // stay message text.
  const Case kCases[] = {
      {"empty", "", ".\r\n"},
      {"CRLF kept", "a\r\n", "a\r\n.\r\n"},
      {"dots stuffed after bare LF", ".\n..x", "..\r\n...x\r\n.\r\n"},
      {"last line ended", "no newline", "no newline\r\n.\r\n"},
      {"bare CR ends a line", "a\rb", "a\r\nb\r\n.\r\n"},
      {"CR before CRLF", "a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      // A server that takes a bare CR or LF for a line end must not see the data end here.
      {"smuggling with bare CR", "x\r.\rMAIL FROM:<eve@evil.test>\r",
       "x\r\n..\r\nMAIL FROM:<eve@evil.test>\r\n.\r\n"},
      {"smuggling with bare LF", "x\n.\nRCPT TO:<eve@evil.test>",
       "x\r\n..\r\nRCPT TO:<eve@evil.test>\r\n.\r\n"},
      {"smuggling with mixed ends", "x\r\n.\rDATA\n", "x\r\n..\r\nDATA\r\n.\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeData(c.message), c.data);
  }
}

}  // namespace
}  // namespace vornal::email
