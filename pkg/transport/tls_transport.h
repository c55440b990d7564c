#ifndef VORNAL_PKG_TRANSPORT_TLS_TRANSPORT_H_
#define VORNAL_PKG_TRANSPORT_TLS_TRANSPORT_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/transport/transport.h"
#include "pkg/transport/unique_fd.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vornal::transport {

// TLS over a connected TCP socket, as the client side.
class TlsTransport : public Transport {
 public:
  // Runs the handshake on `fd` and verifies that the server's certificate is trusted by `ctx`
  // and names `host` (a DNS name, also sent as SNI, or an IP literal matched against the
  // certificate's IP addresses). Unavailable with the reason on failure.
  static absl::StatusOr<std::unique_ptr<TlsTransport>> Connect(UniqueFd fd, SSL_CTX* ctx,
                                                               const std::string& host,
                                                               absl::Time deadline);
  ~TlsTransport() override;

  absl::StatusOr<size_t> Read(char* buffer, size_t size, absl::Time deadline) override;
  absl::Status Write(std::string_view data, absl::Time deadline) override;
  int fd() const override { return fd_.get(); }
  bool HasBufferedInput() const override;

 private:
  TlsTransport(UniqueFd fd, SSL* ssl);

  // Waits as SSL_get_error() `error` asks; a non-OK status for any other error.
  absl::Status Retry(int error, const char* what, absl::Time deadline);

  UniqueFd fd_;
  SSL* const ssl_;
};

}  // namespace vornal::transport

#endif  // VORNAL_PKG_TRANSPORT_TLS_TRANSPORT_H_
