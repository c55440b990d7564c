/*
 * Builds the OpenSSL client settings that TLS connections are created from, and frees them on
 * destruction.
 */
#include "pkg/transport/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "absl/strings/str_cat.h"

namespace vornal::transport {

absl::StatusOr<std::unique_ptr<TlsContext>> TlsContext::Create() {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return absl::InternalError("Failed creating the TLS context");
  // Takes ownership at once, so the error return below frees `ctx`.
  std::unique_ptr<TlsContext> context(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Partial writes let a write report progress before all data is sent; a moving buffer lets a
  // retry pass the same bytes from another address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return absl::InternalError(absl::StrCat("Failed loading trusted certificates: ", text));
  }
  return context;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

}  // namespace vornal::transport
