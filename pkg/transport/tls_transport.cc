/*
 * Runs a TLS client session over a non-blocking socket. Connect sets the expected peer identity,
 * then drives the handshake; Read and Write follow the same pattern of call, SSL_get_error, Retry.
 * Retry either waits for the socket and returns OK, meaning that the call is to be repeated, or
 * returns the final error. OpenSSL's error queue belongs to the thread, so it is cleared before
 * each such call, and SigpipeGuard surrounds the calls that may write to the socket.
 */
#include "pkg/transport/tls_transport.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/transport/socket_wait.h"
#include "pkg/util/status_macros.h"

namespace vornal::transport {
namespace {

bool IsIpLiteral(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the server has gone.
// While a guard lives, SIGPIPE is blocked on this thread, and one that the guarded calls
// raised is consumed, so the failure shows as an error and never ends the process.
class SigpipeGuard {
 public:
  // Notes whether a SIGPIPE was already pending before blocking it, so that the destructor leaves
  // a signal it did not cause for its proper receiver.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
  }
  ~SigpipeGuard() {
    // The signal must be consumed before the old mask returns, since unblocking would deliver it.
    // The zero time-out keeps sigtimedwait() from waiting.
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

// The oldest queued OpenSSL error as text, or `fallback`.
std::string OpenSslError(const char* fallback) {
  // Also removes the error from the queue; 0 means that the queue was empty.
  const unsigned long code = ERR_get_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

TlsTransport::TlsTransport(UniqueFd fd, SSL* ssl) : fd_(std::move(fd)), ssl_(ssl) {}

TlsTransport::~TlsTransport() {
  // Best effort close_notify; the socket is non-blocking, so this never waits.
  {
    SigpipeGuard guard;
    SSL_shutdown(ssl_);
  }
  // The members are destroyed after this body, so `fd_` is still open for the shutdown above and
  // closes last.
  SSL_free(ssl_);
  // Errors left by the shutdown would otherwise be seen by the next OpenSSL user on this thread.
  ERR_clear_error();
}

absl::StatusOr<std::unique_ptr<TlsTransport>> TlsTransport::Connect(UniqueFd fd, SSL_CTX* ctx,
                                                                    const std::string& host,
                                                                    absl::Time deadline) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return absl::InternalError("Failed creating a TLS session");
  // Read before the move, which leaves -1 in `fd`.
  const int raw_fd = fd.get();
  // From here the transport owns both socket and session, so every early return releases them.
  std::unique_ptr<TlsTransport> transport(new TlsTransport(std::move(fd), ssl));
  if (SSL_set_fd(ssl, raw_fd) != 1) return absl::InternalError("Failed attaching TLS");
  // An address is matched against the IP entries of the certificate and sends no SNI, which is
  // defined for DNS names. A name goes into both SNI and the host check. Either must be set before
  // the handshake, where the check takes place.
  if (IsIpLiteral(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
      return absl::InternalError("Failed setting the TLS peer address");
    }
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    if (SSL_set1_host(ssl, host.c_str()) != 1) {
      return absl::InternalError("Failed setting the TLS peer name");
    }
  }
  while (true) {
    // SSL_get_error() looks at the queue too, so a stale entry could make a plain "want read" look
    // like a fatal error.
    ERR_clear_error();
    int rc;
    {
      SigpipeGuard guard;
      rc = SSL_connect(ssl);
    }
    if (rc == 1) return transport;
    const int error = SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      RETURN_IF_ERROR(transport->Retry(error, "TLS handshake", deadline));
      continue;
    }
    // Looked at before the general error text, because it names the actual reason, such as an
    // expired certificate.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return absl::UnavailableError(absl::StrCat(
          "TLS handshake with ", host,
          " failed: certificate verification: ", X509_verify_cert_error_string(verify)));
    }
    return absl::UnavailableError(
        absl::StrCat("TLS handshake with ", host, " failed: ", OpenSslError("connection closed")));
  }
}

absl::Status TlsTransport::Retry(int error, const char* what, absl::Time deadline) {
  // The direction to wait for comes from OpenSSL and not from the operation: a read may need to
  // write protocol data first, and a write may need to read.
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return WaitForSocket(fd_.get(), POLLIN, deadline);
    case SSL_ERROR_WANT_WRITE:
      return WaitForSocket(fd_.get(), POLLOUT, deadline);
    case SSL_ERROR_ZERO_RETURN:
      return absl::UnavailableError("the server closed the connection");
    case SSL_ERROR_SYSCALL:
      // Read and Write zero errno before the call, so 0 here means that no system error came with
      // the failure.
      if (errno != 0) return absl::UnavailableError(ErrnoText(what, errno));
      return absl::UnavailableError("the server closed the connection");
    default:
      return absl::UnavailableError(absl::StrCat(what, " failed: ", OpenSslError("TLS error")));
  }
}

absl::StatusOr<size_t> TlsTransport::Read(char* buffer, size_t size, absl::Time deadline) {
  while (true) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int rc;
    {
      SigpipeGuard guard;
      rc = SSL_read_ex(ssl_, buffer, size, &n);
    }
    if (rc == 1) return n;
    const int error = SSL_get_error(ssl_, rc);
    RETURN_IF_ERROR(Retry(error, "reading from the server", deadline));
  }
}

absl::Status TlsTransport::Write(std::string_view data, absl::Time deadline) {
  while (!data.empty()) {
    ERR_clear_error();
    errno = 0;
    size_t n = 0;
    int rc;
    {
      SigpipeGuard guard;
      rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
    }
    if (rc == 1) {
      // Data is dropped from the front just after success. A retry thus offers the same bytes
      // again, as OpenSSL requires after "want read" or "want write".
      data.remove_prefix(n);
      continue;
    }
    const int error = SSL_get_error(ssl_, rc);
    RETURN_IF_ERROR(Retry(error, "writing to the server", deadline));
  }
  return absl::OkStatus();
}

// Counts decrypted bytes held by OpenSSL, without reading from the socket.
bool TlsTransport::HasBufferedInput() const { return SSL_pending(ssl_) > 0; }

}  // namespace vornal::transport
