#include "pkg/email/smtp_delivery.h"

#include <map>
#include <memory>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "pkg/email/plain_auth.h"
#include "pkg/email/smtp_connection.h"
#include "pkg/util/status_macros.h"

namespace vornal::email {
namespace {

// The name we greet with: a client without a fully qualified name of its own.
constexpr char kHelloName[] = "localhost";

// The extensions of an EHLO answer, by upper-case keyword, with their parameters.
using Extensions = std::map<std::string, std::string>;

Extensions ParseExtensions(const SmtpReply& reply) {
  Extensions extensions;
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string& line = reply.lines[i];
    const size_t space = line.find(' ');
    std::string keyword = absl::AsciiStrToUpper(line.substr(0, space));
    extensions[keyword] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return extensions;
}

absl::Status RefusalStatus(std::string_view step, const SmtpReply& reply, bool auth = false) {
  const std::string text =
      absl::StrCat("SMTP server refused ", std::string(step), ": ", reply.Text());
  if (reply.code >= 400 && reply.code < 500) return absl::UnavailableError(text);
  if (auth) return absl::UnauthenticatedError(text);
  return absl::FailedPreconditionError(text);
}

bool IsCommandSafe(std::string_view text) {
  return text.find_first_of("\r\n<>") == std::string_view::npos;
}

class Exchange {
 public:
  explicit Exchange(SmtpConnection& connection) : connection_(connection) {}

  // Sends `command` and reads the reply.
  absl::StatusOr<SmtpReply> Command(std::string_view command) {
    RETURN_IF_ERROR(connection_.Write(absl::StrCat(std::string(command), "\r\n")));
    return connection_.ReadReply();
  }

  // Sends `command`; a reply of another code than `want` (or `also`) is the step's failure.
  absl::StatusOr<SmtpReply> Expect(std::string_view command, std::string_view step, int want,
                                   int also = 0) {
    ASSIGN_OR_RETURN(SmtpReply reply, Command(command));
    if (reply.code != want && reply.code != also) return RefusalStatus(step, reply);
    return reply;
  }

  // EHLO, else (when `helo_allowed`) HELO: the extensions, or nullopt after HELO.
  absl::StatusOr<std::optional<Extensions>> Hello(bool helo_allowed) {
    ASSIGN_OR_RETURN(const SmtpReply ehlo, Command(absl::StrCat("EHLO ", kHelloName)));
    if (ehlo.code == 250) return std::optional<Extensions>(ParseExtensions(ehlo));
    if (!helo_allowed) {
      Quit();
      return RefusalStatus("EHLO", ehlo);
    }
    RETURN_IF_ERROR(Expect(absl::StrCat("HELO ", kHelloName), "HELO", 250).status());
    return std::optional<Extensions>();
  }

  // Ends the session politely after a failure of our own; its outcome does not matter.
  void Quit() { Command("QUIT").IgnoreError(); }

 private:
  SmtpConnection& connection_;
};

}  // namespace

std::string EncodeData(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 8);
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (line_start && c == '.') out.push_back('.');
    if (c == '\r' || c == '\n') {
      // CR LF, a bare CR and a bare LF each end one line. Servers differ in which of the bare
      // ones they take for a line end, so one left bare could end the data early at a server
      // that does ("." alone on a line) and smuggle the rest in as commands of its own.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out.append("\r\n");
      line_start = true;
    } else {
      out.push_back(c);
      line_start = false;
    }
  }
  if (!line_start) out.append("\r\n");
  out.append(".\r\n");
  return out;
}

absl::Status DeliverMail(const SmtpDelivery& delivery) {
  if (!IsCommandSafe(delivery.from) || !IsCommandSafe(delivery.to)) {
    return absl::InvalidArgumentError(
        "an e-mail sender or recipient holds a line break or angle bracket");
  }
  ASSIGN_OR_RETURN(std::unique_ptr<SmtpConnection> connection,
                   SmtpConnection::Dial(delivery.host, delivery.port, delivery.timeout));
  Exchange exchange(*connection);
  ASSIGN_OR_RETURN(const SmtpReply greeting, connection->ReadReply());
  if (greeting.code != 220) return RefusalStatus("the connection", greeting);

  // Clear text (and with it HELO, which cannot offer STARTTLS) is for development relays on
  // this machine: to any other host the message goes over verified TLS or not at all.
  const bool local = IsLocalHost(delivery.host);
  ASSIGN_OR_RETURN(std::optional<Extensions> extensions, exchange.Hello(local));
  if (extensions.has_value() && extensions->contains("STARTTLS")) {
    RETURN_IF_ERROR(exchange.Expect("STARTTLS", "STARTTLS", 220).status());
    RETURN_IF_ERROR(connection->StartTls(delivery.host));
    ASSIGN_OR_RETURN(extensions, exchange.Hello(local));
  }
  if (!local && !connection->tls()) {
    exchange.Quit();
    return absl::FailedPreconditionError(
        "the SMTP server does not offer STARTTLS; refusing to send mail unencrypted");
  }

  // A server that answered HELO alone knows no extensions, AUTH included: it is sent none.
  if (extensions.has_value()) {
    if (!extensions->contains("AUTH")) {
      exchange.Quit();
      return absl::FailedPreconditionError("the SMTP server does not offer AUTH");
    }
    const absl::StatusOr<std::string> response =
        delivery.auth.Start(delivery.host, connection->tls());
    if (!response.ok()) {
      exchange.Quit();
      return response.status();
    }
    ASSIGN_OR_RETURN(const SmtpReply auth,
                     exchange.Command(absl::StrCat("AUTH PLAIN ", absl::Base64Escape(*response))));
    if (auth.code != 235) {
      if (auth.code == 334)
        exchange.Command("*").IgnoreError();  // a challenge PLAIN has no answer to
      exchange.Quit();
      return RefusalStatus("AUTH", auth, true);
    }
  }

  std::string mail = absl::StrCat("MAIL FROM:<", delivery.from, ">");
  if (extensions.has_value() && extensions->contains("8BITMIME")) mail += " BODY=8BITMIME";
  RETURN_IF_ERROR(exchange.Expect(mail, "MAIL FROM", 250).status());
  RETURN_IF_ERROR(
      exchange.Expect(absl::StrCat("RCPT TO:<", delivery.to, ">"), "RCPT TO", 250, 251).status());
  RETURN_IF_ERROR(exchange.Expect("DATA", "DATA", 354).status());
  RETURN_IF_ERROR(connection->Write(EncodeData(delivery.message)));
  ASSIGN_OR_RETURN(const SmtpReply accepted, connection->ReadReply());
  if (accepted.code != 250) return RefusalStatus("the message", accepted);
  return exchange.Expect("QUIT", "QUIT", 221).status();
}

}  // namespace vornal::email
