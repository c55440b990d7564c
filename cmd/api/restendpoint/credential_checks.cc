/*
 * Checks Bearer and Basic credentials against the token, API key and user stores and reports each
 * check as verified, refused or failed. A Bearer check can be started early: the prefetch looks
 * the token up on the event loop and leaves its result in the request, from where the static
 * getters read it, and the caller can hand that result to the Bearer check to spare the store a
 * second look-up. An access token is tried before an API key. Basic credentials are decoded,
 * matched to a user and compared with the stored hash, through the password guard if there is one.
 */
#include "cmd/api/restendpoint/credential_checks.h"

#include <any>
#include <utility>

#include "absl/strings/escaping.h"
#include "cmd/api/restendpoint/password_guard.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/tokens_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/model/user.h"
#include "internal/http/request.h"
#include "pkg/password/hashing_lane.h"
#include "pkg/password/password.h"

namespace vornal::restendpoint {
namespace {

// Of the three results built here, only a verified one carries a user id.
CredentialCheck Verified(std::string user_id) {
  return {.outcome = CredentialCheck::Outcome::kVerified, .user_id = std::move(user_id)};
}
CredentialCheck Refused() { return {.outcome = CredentialCheck::Outcome::kRefused, .user_id = {}}; }
CredentialCheck Failed() { return {.outcome = CredentialCheck::Outcome::kFailed, .user_id = {}}; }

// The request value that PrefetchAccessToken leaves: the credential it looked up (a prefetch
// answers for that text only), when it began, and the store's answer once it came.
struct PrefetchedToken {
  std::string credential;
  std::chrono::steady_clock::time_point started;
  // Empty when the look-up failed, which differs from false: false means that the store answered
  // and does not have the token.
  std::optional<bool> live;
};
constexpr char kPrefetchedTokenKey[] = "prefetchedAccessToken";

// Null when no prefetch has left its value yet. The pointer form of any_cast also gives null, and
// does not throw, if another type is stored under the key.
const PrefetchedToken* FindPrefetched(const http::Request& request) {
  const std::any* value = request.Value(kPrefetchedTokenKey);
  return value == nullptr ? nullptr : std::any_cast<PrefetchedToken>(value);
}

}  // namespace

CredentialChecks::CredentialChecks(dao::ApiKeysDAO& api_keys, dao::TokensDAO& tokens,
                                   dao::UsersDAO& users, std::string signing_key,
                                   PasswordGuard* guard)
    : api_keys_(&api_keys),
      tokens_(&tokens),
      users_(&users),
      signing_key_(std::move(signing_key)),
      guard_(guard) {}

bool CredentialChecks::PrefetchAccessToken(http::Request& request, boost::asio::io_context& io,
                                           absl::AnyInvocable<void(bool settled) &&> ready) const {
  const std::string_view authorization = request.Header("Authorization");
  if (!authorization.starts_with("Bearer ")) return false;
  // Skips the 7 characters of "Bearer ". This is a copy, since the look-up may end after this
  // function has returned.
  std::string credential(authorization.substr(7));
  const auto started = std::chrono::steady_clock::now();
  // The callback holds the request by reference, so the request must stay alive until it has run.
  // The start time is taken before the look-up and so covers the store's whole delay.
  return tokens_->TokenExistsOnLoop(
      io, credential,
      [&request, credential, started, ready = std::move(ready)](absl::StatusOr<bool> live) mutable {
        // A failure leaves no answer: the gate then asks the store itself, and logs what fails.
        // Only a live token settles the check: any other text may still be an API key.
        const bool settled = live.ok() && *live;
        // The value must be in the request before "ready" runs, because what runs next may read
        // it.
        request.SetValue(
            kPrefetchedTokenKey,
            PrefetchedToken{.credential = std::move(credential),
                            .started = started,
                            .live = live.ok() ? std::optional<bool>(*live) : std::nullopt});
        std::move(ready)(settled);
      });
}

std::optional<bool> CredentialChecks::PrefetchedTokenLive(const http::Request& request,
                                                          std::string_view credential) {
  const PrefetchedToken* prefetched = FindPrefetched(request);
  // An answer for one text says nothing about another, so a different credential counts as not
  // looked up.
  if (prefetched == nullptr || prefetched->credential != credential) return std::nullopt;
  return prefetched->live;
}

std::optional<std::chrono::steady_clock::time_point> CredentialChecks::PrefetchStart(
    const http::Request& request) {
  const PrefetchedToken* prefetched = FindPrefetched(request);
  // The value is stored when the look-up ends, so this stays empty while one is still running. A
  // failed look-up does have a start time.
  if (prefetched == nullptr) return std::nullopt;
  return prefetched->started;
}

CredentialCheck CredentialChecks::VerifyBearer(const log::Logger& logger,
                                               std::string_view credential,
                                               std::optional<bool> known_live) const {
  const std::string text(credential);
  // A known answer replaces the store call. Known false still goes on to the API key look-up
  // below, just as a false from the store does.
  absl::StatusOr<bool> live =
      known_live.has_value() ? absl::StatusOr<bool>(*known_live) : tokens_->TokenExists(text);
  if (!live.ok()) {
    logger.Error("Failed finding token", {{"error", live.status()}});
    return Failed();
  }
  if (*live) {
    absl::StatusOr<model::Token> claims = model::ParseTokenString(text, signing_key_);
    // The store has this token on record, so one that does not parse under the signing key is
    // reported as a failure, not as a refusal, and is not tried as an API key.
    if (!claims.ok()) {
      logger.Error("Failed parsing token", {{"error", claims.status()}});
      return Failed();
    }
    logger.Trace("User authorized via token", {{"user", claims->user_id}});
    return Verified(claims->user_id);
  }
  absl::StatusOr<model::ApiKey> key = api_keys_->FindByKey(text);
  if (!key.ok()) {
    if (dao::IsErrNotFound(key.status())) {
      logger.Warn("Invalid bearer token");
      return Refused();
    }
    logger.Error("Failed finding API Key", {{"error", key.status()}});
    return Failed();
  }
  // A deleted key is still found in the store, so it has to be turned down here; log line and
  // outcome are the same as for an unknown key.
  if (key->deleted_at.has_value()) {
    logger.Warn("Invalid bearer token");
    return Refused();
  }
  logger.Trace("User authorized via API Key", {{"user", key->created_by_user_id}});
  return Verified(key->created_by_user_id);
}

CredentialCheck CredentialChecks::VerifyBasic(const log::Logger& logger,
                                              std::string_view credential,
                                              bool admin_needs_confirmation,
                                              std::string_view peer) const {
  std::string decoded;
  // Standard alphabet with padding only: absl's decoder also accepts a missing padding and the
  // web-safe alphabet, so the text is checked first.
  const bool well_formed =
      credential.size() % 4 == 0 &&
      credential.find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
          std::string_view::npos;
  if (!well_formed ||
      !absl::Base64Unescape(absl::string_view(credential.data(), credential.size()), &decoded)) {
    logger.Error("Failed decoding basic auth header",
                 {{"error", "illegal base64 data in the Basic credential"}});
    return Failed();
  }
  // The first colon separates the two, so a password may contain colons but a username may not:
  // "bob:a:b" gives the user "bob" and the password "a:b".
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return Refused();
  const std::string username = decoded.substr(0, colon);
  // A view into "decoded", which must stay alive and unchanged until the password has been
  // checked.
  const std::string_view password = std::string_view(decoded).substr(colon + 1);
  absl::StatusOr<model::User> user = users_->FindByUsername(username);
  if (!user.ok()) {
    if (dao::IsErrNotFound(user.status())) return Refused();
    logger.Error("Failed looking up user", {{"error", user.status()}});
    return Failed();
  }
  // The exemption covers the one built-in administrator id and waives only the confirmed address;
  // the password is still checked.
  const bool exempt = !admin_needs_confirmation && user->id == app::kAdminUserID;
  if (!user->email_confirmed && !exempt) return Refused();
  // An account without a stored hash has nothing to compare with, so it is refused before the
  // password check runs.
  if (user->password.empty()) return Refused();
  // Views the stored hash bytes as characters without copying them; valid while "user" lives.
  const std::string_view hash(reinterpret_cast<const char*>(user->password.data()),
                              user->password.size());
  const absl::StatusOr<bool> matches =
      guard_ != nullptr
          ? guard_->CheckOnLane(logger, PasswordUse::kBasic, username, peer, hash, password)
          : password::PasswordMatchesHashOnLane(peer, hash, password);
  // An error here means that no comparison result exists, so the outcome is a failure and says
  // nothing about the password.
  if (!matches.ok()) {
    logger.Warn("Password check refused", {{"error", matches.status()}});
    return Failed();
  }
  if (!*matches) return Refused();
  logger.Trace("User authorized via Basic Auth", {{"user", user->id}});
  return Verified(user->id);
}

}  // namespace vornal::restendpoint
