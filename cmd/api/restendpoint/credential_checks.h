#ifndef VORNAL_CMD_API_RESTENDPOINT_CREDENTIAL_CHECKS_H_
#define VORNAL_CMD_API_RESTENDPOINT_CREDENTIAL_CHECKS_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "absl/functional/any_invocable.h"
#include "pkg/log/logger.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vornal::dao {
class ApiKeysDAO;
class TokensDAO;
class UsersDAO;
}  // namespace vornal::dao

namespace vornal::http {
class Request;
}  // namespace vornal::http

namespace vornal::restendpoint {

class PasswordGuard;

// The outcome of checking one credential.
struct CredentialCheck {
  enum class Outcome {
    // The credential verified; user_id holds the caller.
    kVerified,
    // The credential is wrong, unknown or incomplete.
    kRefused,
    // A store or the decoder failed; nothing is known about the credential.
    kFailed,
  };
  Outcome outcome = Outcome::kRefused;
  std::string user_id;

  bool verified() const { return outcome == Outcome::kVerified; }
  bool failed() const { return outcome == Outcome::kFailed; }
};

// The verification steps that the REST gate and the Redfish gate share; each gate keeps its
// own policy on what a refusal or a failure answers. Every step logs on the logger it is given
// and no line carries the credential.
//
// A small value holding references to the stores; copies share them.
// Thread-safety: read-only; any number of requests at once.
class CredentialChecks {
 public:
  // REQUIRES: the stores and `guard` outlive every copy. An empty `signing_key` verifies no
  // token. Without a guard passwords are checked with bcrypt each time, and never counted.
  CredentialChecks(dao::ApiKeysDAO& api_keys, dao::TokensDAO& tokens, dao::UsersDAO& users,
                   std::string signing_key, PasswordGuard* guard = nullptr);

  // The value after "Bearer ": a live access token verified under the signing key, else an
  // API key found by its digest and not deleted.
  // `live`, when known, is whether the access token is recorded (the store's answer looked up
  // before; see PrefetchAccessToken).
  CredentialCheck VerifyBearer(const log::Logger& logger, std::string_view credential,
                               std::optional<bool> live = std::nullopt) const;

  // Starts looking up whether the Bearer credential of `request` is a recorded access token,
  // on the event loop `io`, and leaves the answer in the request for PrefetchedTokenLive;
  // `ready` runs when it is there (or the look-up failed), settled when the token is live (the
  // check then waits for nothing more). False when there is no Bearer
  // credential or the store cannot look it up so.
  bool PrefetchAccessToken(http::Request& request, boost::asio::io_context& io,
                           absl::AnyInvocable<void(bool settled) &&> ready) const;
  // The answer of PrefetchAccessToken for `credential`, if it came.
  static std::optional<bool> PrefetchedTokenLive(const http::Request& request,
                                                 std::string_view credential);
  // When PrefetchAccessToken began, if it did.
  static std::optional<std::chrono::steady_clock::time_point> PrefetchStart(
      const http::Request& request);

  // The value after "Basic ": standard base64 with padding of "<username>:<password>"; the
  // user must have confirmed their address (the administrator too unless
  // `admin_needs_confirmation` is false) and the password must match the bcrypt hash, as the
  // guard checks it for the TCP peer `peer`.
  CredentialCheck VerifyBasic(const log::Logger& logger, std::string_view credential,
                              bool admin_needs_confirmation, std::string_view peer) const;

 private:
  dao::ApiKeysDAO* api_keys_;
  dao::TokensDAO* tokens_;
  dao::UsersDAO* users_;
  std::string signing_key_;
  PasswordGuard* guard_;  // null: unguarded
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_CREDENTIAL_CHECKS_H_
