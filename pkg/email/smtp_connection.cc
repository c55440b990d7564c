/*
 * Carries the client side of an SMTP session over a socket that may turn into a TLS stream midway.
 * Dial connects, and Write and ReadReply then go through stream(), which picks TLS once StartTls
 * has succeeded. Received bytes collect in buffer_, from which ReadLine cuts lines and ReadReply
 * builds whole replies, so bytes read past one line wait there for the next call.
 */
#include "pkg/email/smtp_connection.h"

#include <algorithm>
#include <utility>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "pkg/transport/dialer.h"
#include "pkg/transport/tls_context.h"
#include "pkg/transport/tls_transport.h"
#include "pkg/util/status_macros.h"

namespace vornal::email {

std::string SmtpReply::Text() const { return absl::StrCat(code, " ", absl::StrJoin(lines, " / ")); }

SmtpConnection::SmtpConnection(std::unique_ptr<transport::SocketTransport> plain, std::string peer,
                               absl::Duration timeout)
    : plain_(std::move(plain)), peer_(std::move(peer)), timeout_(timeout) {}

absl::StatusOr<std::unique_ptr<SmtpConnection>> SmtpConnection::Dial(const std::string& host,
                                                                     const std::string& port,
                                                                     absl::Duration timeout) {
  if (port.empty()) {
    return absl::UnavailableError(absl::StrCat("SMTP server address ", host, " has no port"));
  }
  int number = 0;
  if (!absl::SimpleAtoi(port, &number) || number < 1 || number > 65535) {
    return absl::UnavailableError(
        absl::StrCat("SMTP server address ", host, " has an invalid port"));
  }
  // The deadline here covers connecting only; later writes and line reads each start a fresh one
  // from the same time-out.
  ASSIGN_OR_RETURN(transport::UniqueFd fd, transport::DialTcp(host, number, absl::Now() + timeout));
  // An IPv6 literal gets brackets so that its colons stay apart from the port: "::1" with port 587
  // gives "[::1]:587".
  const std::string peer = host.find(':') != std::string::npos ? absl::StrCat("[", host, "]:", port)
                                                               : absl::StrCat(host, ":", port);
  return std::unique_ptr<SmtpConnection>(new SmtpConnection(
      std::make_unique<transport::SocketTransport>(std::move(fd)), peer, timeout));
}

transport::Transport& SmtpConnection::stream() const {
  if (tls_ != nullptr) return *tls_;
  return *plain_;
}

// Keeps the status code, so a time-out stays distinguishable from other failures after the prefix
// is added.
absl::Status SmtpConnection::Fail(const absl::Status& status) const {
  return absl::Status(status.code(),
                      absl::StrCat("SMTP server at ", peer_, ": ", status.message()));
}

absl::Status SmtpConnection::StartTls(const std::string& server_name) {
  if (tls_ != nullptr) return absl::FailedPreconditionError("TLS has already started");
  buffer_.clear();
  // A context of its own: the trusted certificates are read as they are now.
  ASSIGN_OR_RETURN(const std::unique_ptr<transport::TlsContext> context,
                   transport::TlsContext::Create());
  // Release gives up the plain socket, so a failed handshake cannot be followed by a return to
  // cleartext on this connection.
  ASSIGN_OR_RETURN(tls_, transport::TlsTransport::Connect(plain_->Release(), context->get(),
                                                          server_name, absl::Now() + timeout_));
  return absl::OkStatus();
}

absl::Status SmtpConnection::Write(std::string_view data) {
  const absl::Status status = stream().Write(data, absl::Now() + timeout_);
  return status.ok() ? status : Fail(status);
}

absl::StatusOr<std::string> SmtpConnection::ReadLine() {
  // One deadline for the whole line: a server that trickles single bytes cannot extend it.
  const absl::Time deadline = absl::Now() + timeout_;
  while (true) {
    const size_t end = buffer_.find('\n');
    // Without its line end among the first kMaxReplyLine bytes, the line is too long.
    if (std::min(end, buffer_.size()) >= kMaxReplyLine) {
      return absl::UnavailableError("the SMTP server sent an overlong reply line");
    }
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[4096];
    const absl::StatusOr<size_t> n = stream().Read(chunk, sizeof chunk, deadline);
    if (!n.ok()) return Fail(n.status());
    buffer_.append(chunk, *n);
  }
}

absl::StatusOr<SmtpReply> SmtpConnection::ReadReply() {
  SmtpReply reply;
  size_t size = 0;
  while (true) {
    ASSIGN_OR_RETURN(const std::string line, ReadLine());
    // The 2 counts the line end that ReadLine removed, so empty lines also use up the limit.
    size += line.size() + 2;
    if (size > kMaxReply) return absl::UnavailableError("the SMTP server sent an overlong reply");
    // The code must be three digits: a sign or space among them leaves at most two, below 100. A
    // space or nothing after the code marks the last line, "-" announces another, and all lines
    // must repeat the first line's code.
    int code = 0;
    if (line.size() < 3 || !absl::SimpleAtoi(line.substr(0, 3), &code) || code < 100 ||
        code > 599 || (line.size() > 3 && line[3] != ' ' && line[3] != '-') ||
        (reply.code != 0 && code != reply.code)) {
      return absl::UnavailableError("the SMTP server sent a malformed reply");
    }
    reply.code = code;
    reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
    if (line.size() == 3 || line[3] == ' ') return reply;
  }
}

}  // namespace vornal::email
