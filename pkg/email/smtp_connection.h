#ifndef VORNAL_PKG_EMAIL_SMTP_CONNECTION_H_
#define VORNAL_PKG_EMAIL_SMTP_CONNECTION_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "pkg/transport/socket_transport.h"
#include "pkg/transport/transport.h"

namespace vornal::email {

// One reply of an SMTP server: its code and the text of each line (without the code).
struct SmtpReply {
  int code = 0;
  std::vector<std::string> lines;

  // "250 first line / second line", for error texts.
  std::string Text() const;
};

// The client end of one SMTP connection: TCP, optionally switched to TLS (STARTTLS), with
// line-oriented writes and multi-line reply reads. Every call is bounded by the time-out given
// at Dial. Failures are Unavailable (DeadlineExceeded for a time-out) and leave the
// connection unusable.
//
// Thread-safety: not thread-safe; one delivery uses it.
class SmtpConnection {
 public:
  // Longest reply line taken, CRLF included (the standard's limit is 512 bytes), and the
  // longest reply of all its lines: a server cannot make the client buffer without limit.
  static constexpr size_t kMaxReplyLine = 4 * 1024;
  static constexpr size_t kMaxReply = 64 * 1024;

  static absl::StatusOr<std::unique_ptr<SmtpConnection>> Dial(const std::string& host,
                                                              const std::string& port,
                                                              absl::Duration timeout);

  // Runs the TLS handshake, verifying that the server's certificate is trusted (the system's
  // certificates, or SSL_CERT_FILE) and names `server_name`. Anything the server sent before
  // the handshake and the client has not read is dropped, so it cannot pass for a reply
  // received over TLS.
  absl::Status StartTls(const std::string& server_name);
  bool tls() const { return tls_ != nullptr; }

  absl::Status Write(std::string_view data);
  absl::StatusOr<SmtpReply> ReadReply();

 private:
  SmtpConnection(std::unique_ptr<transport::SocketTransport> plain, std::string peer,
                 absl::Duration timeout);

  transport::Transport& stream() const;
  // Prefixes the server's address to a transport failure.
  absl::Status Fail(const absl::Status& status) const;
  absl::StatusOr<std::string> ReadLine();

  // The plain socket until StartTls hands it to `tls_`.
  std::unique_ptr<transport::SocketTransport> plain_;
  std::unique_ptr<transport::Transport> tls_;
  const std::string peer_;
  const absl::Duration timeout_;
  std::string buffer_;
};

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_SMTP_CONNECTION_H_
