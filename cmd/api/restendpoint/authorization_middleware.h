#ifndef VORNAL_CMD_API_RESTENDPOINT_AUTHORIZATION_MIDDLEWARE_H_
#define VORNAL_CMD_API_RESTENDPOINT_AUTHORIZATION_MIDDLEWARE_H_

#include <string>
#include <string_view>

#include "cmd/api/restendpoint/credential_checks.h"
#include "internal/http/handler.h"
#include "pkg/log/logger.h"

namespace vornal::dao {
class ApiKeysDAO;
class TokensDAO;
class UsersDAO;
}  // namespace vornal::dao
namespace vornal::http {
class Request;
class ResponseWriter;
}  // namespace vornal::http

namespace vornal::restendpoint {

// The request value that holds the caller's user identifier (a std::string) once a
// credential was verified.
inline constexpr char kCurrentUserIDKey[] = "currentUserID";

// The credential gate of the REST routes. Per request: POST "/v1/users" (sign-up) passes at
// once; an "Authorization" value "Bearer <access token or API key>" or "Basic <base64
// user:password>" that verifies records the caller under kCurrentUserIDKey and passes; a
// request under one of the anonymous prefixes passes without identity (also after a failed
// credential); anything else is refused with 403 "Forbidden\n". The answer never says why,
// and no credential ever reaches a log line.
//
// A small value holding references to the stores; copies share them.
// Thread-safety: read-only; any number of requests at once.
class AuthorizationMiddleware {
 public:
  // REQUIRES: the stores and `guard` outlive every copy. An empty `signing_key` verifies no
  // token; without a guard Basic passwords are neither counted nor remembered.
  AuthorizationMiddleware(dao::ApiKeysDAO& api_keys, dao::TokensDAO& tokens, dao::UsersDAO& users,
                          std::string signing_key, PasswordGuard* guard = nullptr);

  // Wraps `next` in the gate.
  http::Handler Middleware(http::Handler next) const;

  // The gate's access-token look-up, started by the server on the connection's I/O thread
  // for a request under "/v1/" (see http::RequestPrefetch); the gate uses its answer instead
  // of asking the store, and waits for nothing when it came back settled (a live access
  // token). REQUIRES: this gate outlives the servers that use it.
  http::RequestPrefetch Prefetch() const;

  // The caller recorded by the gate, or null.
  static const std::string* CurrentUserID(const http::Request& request);

  // The gate's refusal: 403, "Forbidden\n" in plain text, X-Content-Type-Options: nosniff.
  static void Forbid(http::ResponseWriter& writer);

 private:
  CredentialChecks checks_;
  log::Logger logger_;
};

// The gate over the process's stores with the setting token-signing-key.
AuthorizationMiddleware NewAuthorizationMiddleware(dao::ApiKeysDAO& api_keys,
                                                   dao::TokensDAO& tokens, dao::UsersDAO& users,
                                                   PasswordGuard* guard = nullptr);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_AUTHORIZATION_MIDDLEWARE_H_
