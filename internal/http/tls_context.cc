/*
 * Builds a server-side TLS context and answers ALPN during handshakes. MakeTlsContext sets the
 * protocol options, loads the certificate chain and then the key, checks that the two match, and
 * installs SelectAlpn for OpenSSL to call in later handshakes. A failed load or match leaves
 * through LoadError, so the caller gets no half-configured context.
 */
#include "internal/http/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "absl/strings/str_cat.h"

namespace vornal::http {
namespace {

// ALPN protocols in wire format, best first.
constexpr unsigned char kProtocols[] = "\x02h2\x08http/1.1";

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  // The server's list is passed first, so its order wins: a client offering "http/1.1" before "h2"
  // still gets "h2". The size leaves out the literal's closing NUL, which is no part of the wire
  // format.
  if (SSL_select_next_proto(&selected, outlen, kProtocols, sizeof(kProtocols) - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

absl::Status LoadError(std::string_view what, const std::string& file,
                       const boost::system::error_code& ec) {
  std::string detail = ec.message();
  unsigned long err = ERR_get_error();
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof(buf));
    detail = buf;
  }
  // The error queue belongs to the thread; entries left in it could be taken for failures of a
  // later TLS call.
  ERR_clear_error();
  return absl::InvalidArgumentError(
      absl::StrCat("loading TLS ", std::string(what), " ", file, ": ", detail));
}

}  // namespace

absl::StatusOr<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const TlsFiles& files) {
  using boost::asio::ssl::context;
  auto ctx = std::make_shared<context>(context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(context::default_workarounds | context::no_sslv2 | context::no_sslv3 |
                       context::no_tlsv1 | context::no_tlsv1_1 | context::single_dh_use,
                   ec);
  SSL_CTX* native = ctx->native_handle();
  // Lets OpenSSL free a connection's read and write buffers while they are empty, which saves
  // memory on idle connections.
  SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
  ctx->use_certificate_chain_file(files.cert_file, ec);
  if (ec) return LoadError("certificate", files.cert_file, ec);
  ctx->use_private_key_file(files.key_file, context::pem, ec);
  if (ec) return LoadError("key", files.key_file, ec);
  if (SSL_CTX_check_private_key(native) != 1) {
    return LoadError("key", files.key_file, boost::system::error_code());
  }
  SSL_CTX_set_alpn_select_cb(native, &SelectAlpn, nullptr);
  return ctx;
}

}  // namespace vornal::http
