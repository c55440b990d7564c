#ifndef VORNAL_INTERNAL_HTTP_TLS_CONTEXT_H_
#define VORNAL_INTERNAL_HTTP_TLS_CONTEXT_H_

#include <memory>

#include "absl/status/statusor.h"
#include "boost/asio/ssl/context.hpp"
#include "internal/http/http_server.h"

namespace vornal::http {

// A server TLS context from PEM certificate chain and key files: TLS 1.2 or
// newer, ALPN "h2" preferred over "http/1.1" (a client offering neither gets
// no ALPN answer and speaks HTTP/1.1). InvalidArgument when a file cannot be
// read or the key does not match the certificate.
absl::StatusOr<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(const TlsFiles& files);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_TLS_CONTEXT_H_
