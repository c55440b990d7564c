#include "pkg/email/smtp_connection.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "pkg/util/status_macros.h"

namespace vornal::email {
namespace {

// Longest reply line accepted (the standard allows 512 bytes).
constexpr size_t kMaxLine = 64 * 1024;

std::string ErrnoText(std::string_view what, int error) {
  char buffer[128];
  return absl::StrCat(std::string(what), ": ", strerror_r(error, buffer, sizeof buffer));
}

int PollTimeoutMs(absl::Time deadline) {
  const absl::Duration left = deadline - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  const int64_t ms = absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1)));
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

absl::Status WaitFor(int fd, short events, absl::Time deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, PollTimeoutMs(deadline));
    if (n > 0) return absl::OkStatus();
    if (n == 0 && absl::Now() >= deadline) {
      return absl::DeadlineExceededError("timed out waiting for the SMTP server");
    }
    if (n < 0 && errno != EINTR) return absl::UnavailableError(ErrnoText("poll failed", errno));
  }
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string OpenSslError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// OpenSSL writes with write(), which raises SIGPIPE when the server has gone; while a guard
// lives, SIGPIPE is blocked on this thread and one raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool was_pending_ = false;
};

}  // namespace

std::string SmtpReply::Text() const { return absl::StrCat(code, " ", absl::StrJoin(lines, " / ")); }

SmtpConnection::SmtpConnection(int fd, absl::Duration timeout) : fd_(fd), timeout_(timeout) {}

SmtpConnection::~SmtpConnection() {
  if (ssl_ != nullptr) {
    SigpipeGuard guard;
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ERR_clear_error();
  close(fd_);
}

absl::StatusOr<std::unique_ptr<SmtpConnection>> SmtpConnection::Dial(const std::string& host,
                                                                     const std::string& port,
                                                                     absl::Duration timeout) {
  const std::string where = host.find(':') != std::string::npos
                                ? absl::StrCat("[", host, "]:", port)
                                : absl::StrCat(host, ":", port);
  if (port.empty()) {
    return absl::UnavailableError(absl::StrCat("SMTP server address ", host, " has no port"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return absl::UnavailableError(absl::StrCat("Failed resolving ", where, ": ", gai_strerror(rc)));
  }
  const absl::Time deadline = absl::Now() + timeout;
  int error = EHOSTUNREACH;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      error = errno;
      continue;
    }
    error = 0;
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const absl::Status wait = WaitFor(fd, POLLOUT, deadline);
        socklen_t len = sizeof error;
        if (!wait.ok()) {
          error = ETIMEDOUT;
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
          error = errno;
        }
      }
    }
    if (error == 0) {
      freeaddrinfo(found);
      return std::unique_ptr<SmtpConnection>(new SmtpConnection(fd, timeout));
    }
    close(fd);
  }
  freeaddrinfo(found);
  return absl::UnavailableError(ErrnoText(absl::StrCat("Failed connecting to ", where), error));
}

absl::Status SmtpConnection::RetryTls(int error, const char* what, absl::Time deadline) {
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return WaitFor(fd_, POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
      return WaitFor(fd_, POLLOUT, deadline);
    case SSL_ERROR_SYSCALL:
      if (errno != 0) return absl::UnavailableError(ErrnoText(what, errno));
      return absl::UnavailableError("the SMTP server closed the connection");
    case SSL_ERROR_ZERO_RETURN:
      return absl::UnavailableError("the SMTP server closed the connection");
    default:
      return absl::UnavailableError(absl::StrCat(what, " failed: ", OpenSslError("TLS error")));
  }
}

absl::Status SmtpConnection::StartTls(const std::string& server_name) {
  buffer_.clear();
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return absl::InternalError("Failed creating the TLS context");
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    return absl::InternalError("Failed loading trusted certificates");
  }
  ssl_ = SSL_new(ctx_);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    return absl::InternalError("Failed creating a TLS session");
  }
  if (IsIpLiteral(server_name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), server_name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, server_name.c_str());
    SSL_set1_host(ssl_, server_name.c_str());
  }
  const absl::Time deadline = absl::Now() + timeout_;
  while (true) {
    ERR_clear_error();
    errno = 0;
    int rc;
    {
      SigpipeGuard guard;
      rc = SSL_connect(ssl_);
    }
    if (rc == 1) return absl::OkStatus();
    const int error = SSL_get_error(ssl_, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      RETURN_IF_ERROR(RetryTls(error, "TLS handshake", deadline));
      continue;
    }
    const long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      return absl::UnavailableError(
          absl::StrCat("TLS handshake with the SMTP server failed: certificate verification: ",
                       X509_verify_cert_error_string(verify)));
    }
    return absl::UnavailableError(absl::StrCat("TLS handshake with the SMTP server failed: ",
                                               OpenSslError("connection closed")));
  }
}

absl::Status SmtpConnection::Write(std::string_view data) {
  const absl::Time deadline = absl::Now() + timeout_;
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      int rc;
      {
        SigpipeGuard guard;
        rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      }
      if (rc == 1) {
        data.remove_prefix(n);
        continue;
      }
      RETURN_IF_ERROR(RetryTls(SSL_get_error(ssl_, rc), "writing to the SMTP server", deadline));
      continue;
    }
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitFor(fd_, POLLOUT, deadline));
    } else if (errno != EINTR) {
      return absl::UnavailableError(ErrnoText("writing to the SMTP server failed", errno));
    }
  }
  return absl::OkStatus();
}

absl::Status SmtpConnection::Fill(absl::Time deadline) {
  char chunk[4096];
  while (true) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      errno = 0;
      size_t n = 0;
      int rc;
      {
        SigpipeGuard guard;
        rc = SSL_read_ex(ssl_, chunk, sizeof chunk, &n);
      }
      if (rc == 1) {
        buffer_.append(chunk, n);
        return absl::OkStatus();
      }
      RETURN_IF_ERROR(RetryTls(SSL_get_error(ssl_, rc), "reading from the SMTP server", deadline));
      continue;
    }
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      return absl::OkStatus();
    }
    if (n == 0) return absl::UnavailableError("the SMTP server closed the connection");
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitFor(fd_, POLLIN, deadline));
    } else if (errno != EINTR) {
      return absl::UnavailableError(ErrnoText("reading from the SMTP server failed", errno));
    }
  }
}

absl::StatusOr<std::string> SmtpConnection::ReadLine() {
  const absl::Time deadline = absl::Now() + timeout_;
  while (true) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (buffer_.size() > kMaxLine) {
      return absl::UnavailableError("the SMTP server sent an overlong line");
    }
    RETURN_IF_ERROR(Fill(deadline));
  }
}

absl::StatusOr<SmtpReply> SmtpConnection::ReadReply() {
  SmtpReply reply;
  while (true) {
    ASSIGN_OR_RETURN(const std::string line, ReadLine());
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
