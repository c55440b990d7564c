#include "cmd/api/restendpoint/authorization_middleware.h"

#include <array>
#include <utility>

#include "cmd/api/settings/settings.h"
#include "internal/budget/handler_admission.h"
#include "internal/http/logged_path.h"
#include "internal/http/request.h"
#include "internal/http/request_caller.h"
#include "internal/http/response_writer.h"
#include "internal/sched/caller.h"
#include "internal/sched/offload.h"
#include "pkg/log/log.h"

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
                                                 dao::UsersDAO& users, std::string signing_key,
                                                 PasswordGuard* guard)
    : checks_(api_keys, tokens, users, std::move(signing_key), guard),
      logger_(log::WithField("component", "RestEndpoint")) {}

AuthorizationMiddleware NewAuthorizationMiddleware(dao::ApiKeysDAO& api_keys,
                                                   dao::TokensDAO& tokens, dao::UsersDAO& users,
                                                   PasswordGuard* guard) {
  return AuthorizationMiddleware(api_keys, tokens, users, settings::GetString("token-signing-key"),
                                 guard);
}

http::RequestPrefetch AuthorizationMiddleware::Prefetch() const {
  return [checks = checks_](http::Request& request, boost::asio::io_context& io,
                            absl::AnyInvocable<void(bool settled) &&> ready) {
    if (!request.Path().starts_with("/v1/")) return false;
    if (request.Method() == "POST" && request.Path() == "/v1/users") return false;
    return checks.PrefetchAccessToken(request, io, std::move(ready));
  };
}

const std::string* AuthorizationMiddleware::CurrentUserID(const http::Request& request) {
  const std::any* value = request.Value(kCurrentUserIDKey);
  return value == nullptr ? nullptr : std::any_cast<std::string>(value);
}

void AuthorizationMiddleware::Forbid(http::ResponseWriter& writer) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(403);
  (void)writer.Write("Forbidden\n");
}

http::Handler AuthorizationMiddleware::Middleware(http::Handler next) const {
  return [gate = *this, next = std::move(next)](http::Request& request,
                                                http::ResponseWriter& writer) {
    gate.logger_.Trace("AuthorizationMiddleware()", {{"path", http::LoggedPath(request.Path())}});
    if (request.Method() == "POST" && request.Path() == "/v1/users") {
      next(request, writer);
      return;
    }
    const std::string_view authorization = request.Header("Authorization");
    // A failed lookup is refused like a wrong credential here: the anonymous paths stay
    // served while a store is down.
    // On a long-lived route the check runs on the stream's fiber: its store look-ups (and a
    // password's hashing) run off the stream pool, the fiber parked.
    CredentialCheck check = sched::Offload([&] {
      if (authorization.starts_with("Bearer ")) {
        const std::string_view credential = authorization.substr(7);
        return gate.checks_.VerifyBearer(
            gate.logger_, credential, CredentialChecks::PrefetchedTokenLive(request, credential));
      }
      if (authorization.starts_with("Basic ")) {
        return gate.checks_.VerifyBasic(gate.logger_, authorization.substr(6),
                                        /*admin_needs_confirmation=*/false,
                                        request.RemoteAddress());
      }
      return CredentialCheck();
    });
    if (check.verified()) {
      // From now on its requests share the credential's turns, not its address's.
      http::NoteVerifiedCredential(request, check.user_id);
      // The request's work draws on its user's shares of the stores and pools.
      const sched::CallerScope caller(check.user_id);
      request.SetValue(kCurrentUserIDKey, std::move(check.user_id));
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

}  // namespace vornal::restendpoint
