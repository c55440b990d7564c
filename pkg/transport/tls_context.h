#ifndef VORNAL_PKG_TRANSPORT_TLS_CONTEXT_H_
#define VORNAL_PKG_TRANSPORT_TLS_CONTEXT_H_

#include <memory>

#include "absl/status/statusor.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace vornal::transport {

// The OpenSSL context of a client: TLS 1.2 or newer, the server's certificate
// verified against the system's trusted certificates (OpenSSL's default paths, which the
// SSL_CERT_FILE and SSL_CERT_DIR variables can replace). Each connection verifies the host
// name it dialled (see TlsTransport).
//
// Thread-safety: the context is read-only after construction; OpenSSL allows connections on
// many threads to share it. Connections hold their own reference, so they may outlive it.
class TlsContext {
 public:
  static absl::StatusOr<std::unique_ptr<TlsContext>> Create();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}

  SSL_CTX* const ctx_;
};

}  // namespace vornal::transport

#endif  // VORNAL_PKG_TRANSPORT_TLS_CONTEXT_H_
