#include "cmd/api/restendpoint/authorization_middleware.h"

#include <array>
#include <utility>

#include "absl/strings/escaping.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/tokens_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/model/user.h"
#include "internal/net/request.h"
#include "internal/net/response_writer.h"
#include "pkg/log/log.h"
#include "pkg/password/password.h"

namespace vornal::restendpoint {
namespace {

// Paths that are served without credentials: sign-in, sign-up, confirmations, the public
// catalogue and the health check. Compared byte for byte as prefixes.
constexpr std::array<std::string_view, 10> kAnonymousPrefixes = {
    "/v1/acceptInvites", "/v1/chassisTypes", "/v1/confirmEmails", "/v1/deviceTypes", "/v1/hatTypes",
    "/v1/health",        "/v1/invites",      "/v1/plans",         "/v1/services",    "/v1/token",
};

bool IsAnonymousPath(std::string_view path) {
  for (std::string_view prefix : kAnonymousPrefixes) {
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

AuthorizationMiddleware::AuthorizationMiddleware(dao::ApiKeysDAO& api_keys, dao::TokensDAO& tokens,
                                                 dao::UsersDAO& users, std::string signing_key)
    : api_keys_(&api_keys),
      tokens_(&tokens),
      users_(&users),
      signing_key_(std::move(signing_key)),
      logger_(log::WithField("component", "RestEndpoint")) {}

AuthorizationMiddleware NewAuthorizationMiddleware(dao::ApiKeysDAO& api_keys,
                                                   dao::TokensDAO& tokens, dao::UsersDAO& users) {
  return AuthorizationMiddleware(api_keys, tokens, users, settings::GetString("token-signing-key"));
}

const std::string* AuthorizationMiddleware::CurrentUserID(const net::Request& request) {
  const std::any* value = request.Value(kCurrentUserIDKey);
  return value == nullptr ? nullptr : std::any_cast<std::string>(value);
}

void AuthorizationMiddleware::Forbid(net::ResponseWriter& writer) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(403);
  (void)writer.Write("Forbidden\n");
}

net::Handler AuthorizationMiddleware::Middleware(net::Handler next) const {
  return
      [gate = *this, next = std::move(next)](net::Request& request, net::ResponseWriter& writer) {
        gate.logger_.Trace("AuthorizationMiddleware()", {{"path", request.Path()}});
        if (request.Method() == "POST" && request.Path() == "/v1/users") {
          next(request, writer);
          return;
        }
        const std::string_view authorization = request.Header("Authorization");
        std::optional<std::string> user_id;
        if (authorization.starts_with("Bearer ")) {
          user_id = gate.verifyBearer(authorization.substr(7));
        } else if (authorization.starts_with("Basic ")) {
          user_id = gate.verifyBasic(authorization.substr(6));
        }
        if (user_id.has_value()) {
          request.SetValue(kCurrentUserIDKey, *std::move(user_id));
          next(request, writer);
          return;
        }
        if (IsAnonymousPath(request.Path())) {
          next(request, writer);
          return;
        }
        gate.logger_.Warn("Forbidden due to lack of credentials");
        Forbid(writer);
      };
}

std::optional<std::string> AuthorizationMiddleware::verifyBearer(
    std::string_view credential) const {
  const std::string text(credential);
  absl::StatusOr<bool> live = tokens_->TokenExists(text);
  if (!live.ok()) {
    logger_.Error("Failed finding token", {{"error", live.status()}});
    return std::nullopt;
  }
  if (*live) {
    absl::StatusOr<model::Token> claims = model::ParseTokenString(text, signing_key_);
    if (!claims.ok()) {
      logger_.Error("Failed parsing token", {{"error", claims.status()}});
      return std::nullopt;
    }
    logger_.Trace("User authorized via token", {{"user", claims->user_id}});
    return claims->user_id;
  }
  absl::StatusOr<model::ApiKey> key = api_keys_->FindByKey(text);
  if (!key.ok()) {
    if (dao::IsErrNotFound(key.status())) {
      logger_.Warn("Invalid bearer token");
    } else {
      logger_.Error("Failed finding API Key", {{"error", key.status()}});
    }
    return std::nullopt;
  }
  if (key->deleted_at.has_value()) {
    logger_.Warn("Invalid bearer token");
    return std::nullopt;
  }
  logger_.Trace("User authorized via API Key", {{"user", key->created_by_user_id}});
  return key->created_by_user_id;
}

std::optional<std::string> AuthorizationMiddleware::verifyBasic(std::string_view credential) const {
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
    logger_.Error("Failed decoding basic auth header",
                  {{"error", "illegal base64 data in the Basic credential"}});
    return std::nullopt;
  }
  const size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string username = decoded.substr(0, colon);
  const std::string_view password = std::string_view(decoded).substr(colon + 1);
  absl::StatusOr<model::User> user = users_->FindByUsername(username);
  if (!user.ok()) {
    if (!dao::IsErrNotFound(user.status())) {
      logger_.Error("Failed looking up user", {{"error", user.status()}});
    }
    return std::nullopt;
  }
  if (!user->email_confirmed && user->id != app::kAdminUserID) return std::nullopt;
  if (user->password.empty()) return std::nullopt;
  const std::string_view hash(reinterpret_cast<const char*>(user->password.data()),
                              user->password.size());
  if (!password::PasswordMatchesHash(hash, password)) return std::nullopt;
  logger_.Trace("User authorized via Basic Auth", {{"user", user->id}});
  return user->id;
}

}  // namespace vornal::restendpoint
