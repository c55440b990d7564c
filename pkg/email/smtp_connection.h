#ifndef VORNAL_PKG_EMAIL_SMTP_CONNECTION_H_
#define VORNAL_PKG_EMAIL_SMTP_CONNECTION_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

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
  static absl::StatusOr<std::unique_ptr<SmtpConnection>> Dial(const std::string& host,
                                                              const std::string& port,
                                                              absl::Duration timeout);
  ~SmtpConnection();
  SmtpConnection(const SmtpConnection&) = delete;
  SmtpConnection& operator=(const SmtpConnection&) = delete;

  // Runs the TLS handshake, verifying that the server's certificate is trusted (the system's
  // certificates, or SSL_CERT_FILE) and names `server_name`. Anything the server sent before
  // the handshake and the client has not read is dropped, so it cannot pass for a reply
  // received over TLS.
  absl::Status StartTls(const std::string& server_name);
  bool tls() const { return ssl_ != nullptr; }

  absl::Status Write(std::string_view data);
  absl::StatusOr<SmtpReply> ReadReply();

 private:
  SmtpConnection(int fd, absl::Duration timeout);

  absl::StatusOr<std::string> ReadLine();
  // Reads some bytes into `buffer_`.
  absl::Status Fill(absl::Time deadline);
  // Waits as the OpenSSL error `error` asks; another error becomes a status.
  absl::Status RetryTls(int error, const char* what, absl::Time deadline);

  const int fd_;
  const absl::Duration timeout_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buffer_;
};

}  // namespace vornal::email

#endif  // VORNAL_PKG_EMAIL_SMTP_CONNECTION_H_
