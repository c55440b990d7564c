#ifndef VORNAL_CMD_API_REDFISHENDPOINT_AUTHORIZATION_MIDDLEWARE_H_
#define VORNAL_CMD_API_REDFISHENDPOINT_AUTHORIZATION_MIDDLEWARE_H_

#include <string>

#include "cmd/api/restendpoint/credential_checks.h"
#include "internal/http/handler.h"
#include "pkg/log/logger.h"

namespace vornal::dao {
class ApiKeysDAO;
class TokensDAO;
class UsersDAO;
}  // namespace vornal::dao

namespace vornal::redfishendpoint {

// The credential gate of the Redfish facade. The service root ("/redfish/v1" and
// "/redfish/v1/") passes without looking at credentials, since Redfish clients read it first
// and anonymously. Everything else needs a "Bearer" or "Basic" credential that verifies; the
// caller is then recorded under "currentUserID". Unlike the REST gate it has no anonymous
// paths beyond the root, refuses the unconfirmed administrator, and answers 500 "An internal
// error has occurred" when a store or the decoder fails, so that a client does not take an
// outage for a wrong password. Every answer is plain text with nosniff; no credential ever
// reaches a log line.
//
// A small value holding references to the stores; copies share them.
// Thread-safety: read-only; any number of requests at once.
class AuthorizationMiddleware {
 public:
  // REQUIRES: the stores and `guard` outlive every copy. An empty `signing_key` verifies no
  // token; without a guard Basic passwords are neither counted nor remembered.
  AuthorizationMiddleware(dao::ApiKeysDAO& api_keys, dao::TokensDAO& tokens, dao::UsersDAO& users,
                          std::string signing_key, restendpoint::PasswordGuard* guard = nullptr);

  // Wraps `next` in the gate.
  http::Handler Middleware(http::Handler next) const;

 private:
  restendpoint::CredentialChecks checks_;
  log::Logger logger_;
};

// The gate over the process's stores with the setting token-signing-key.
AuthorizationMiddleware NewAuthorizationMiddleware(dao::ApiKeysDAO& api_keys,
                                                   dao::TokensDAO& tokens, dao::UsersDAO& users,
                                                   restendpoint::PasswordGuard* guard = nullptr);

}  // namespace vornal::redfishendpoint

#endif  // VORNAL_CMD_API_REDFISHENDPOINT_AUTHORIZATION_MIDDLEWARE_H_
