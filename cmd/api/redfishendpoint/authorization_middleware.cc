/*
 * Guards the Redfish routes by turning an Authorization header into a verified user ID or an error
 * answer. The wrapped handler lets the service root through, picks a check by the header's scheme,
 * and then reads the one result in a fixed order: failed, verified, refused. Only a verified
 * request goes on, with the user ID stored on it and a caller scope open around the rest of its
 * handling.
 */
#include "cmd/api/redfishendpoint/authorization_middleware.h"

#include <array>
#include <string_view>
#include <utility>

#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/settings/settings.h"
#include "internal/budget/handler_admission.h"
#include "internal/http/logged_path.h"
#include "internal/http/request.h"
#include "internal/http/request_caller.h"
#include "internal/http/response_writer.h"
#include "internal/sched/caller.h"
#include "pkg/log/log.h"

namespace vornal::redfishendpoint {
namespace {

// The service root, which clients read before they send credentials; whole paths, exact.
constexpr std::array<std::string_view, 2> kIgnoreRoutes = {"/redfish/v1", "/redfish/v1/"};

bool IsIgnoredRoute(std::string_view path) {
  for (std::string_view route : kIgnoreRoutes) {
    // Whole-string equality keeps the exemption narrow: "/redfish/v1/Systems" begins with an
    // exempt path but still needs credentials.
    if (path == route) return true;
  }
  return false;
}

void RespondPlain(http::ResponseWriter& writer, int status, std::string_view text) {
  writer.Header().Set("Content-Type", "text/plain; charset=utf-8");
  writer.Header().Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  (void)writer.Write(std::string(text) + "\n");
}

}  // namespace

AuthorizationMiddleware::AuthorizationMiddleware(dao::ApiKeysDAO& api_keys, dao::TokensDAO& tokens,
                                                 dao::UsersDAO& users, std::string signing_key,
                                                 restendpoint::PasswordGuard* guard)
    : checks_(api_keys, tokens, users, std::move(signing_key), guard),
      logger_(log::WithField("component", "RedfishEndpoint")) {}

AuthorizationMiddleware NewAuthorizationMiddleware(dao::ApiKeysDAO& api_keys,
                                                   dao::TokensDAO& tokens, dao::UsersDAO& users,
                                                   restendpoint::PasswordGuard* guard) {
  // The signing key is read once, here, and kept in the gate and its copies; a later change of the
  // setting does not reach them.
  return AuthorizationMiddleware(api_keys, tokens, users, settings::GetString("token-signing-key"),
                                 guard);
}

http::Handler AuthorizationMiddleware::Middleware(http::Handler next) const {
  // The handler owns a copy of the gate, so it may outlive the object it was made from, though not
  // the stores that the copy refers to.
  return [gate = *this, next = std::move(next)](http::Request& request,
                                                http::ResponseWriter& writer) {
    gate.logger_.Trace("AuthorizationMiddleware()", {{"path", http::LoggedPath(request.Path())}});
    // Ends before the header is read, so no current user is set on these requests, even if the
    // client sent credentials.
    if (IsIgnoredRoute(request.Path())) {
      next(request, writer);
      return;
    }
    const std::string_view authorization = request.Header("Authorization");
    // Stays as constructed when the header is absent or names another scheme. That has to count as
    // neither failed nor verified, so that such a request falls through to the 403.
    restendpoint::CredentialCheck check;
    const bool bearer = authorization.starts_with("Bearer ");
    // The scheme is matched with its case and its one space, and the cut equals the length of that
    // prefix: 7 for "Bearer ", 6 for "Basic ". "Basic dTpw" hands "dTpw" to the check.
    if (bearer) {
      check = gate.checks_.VerifyBearer(gate.logger_, authorization.substr(7));
    } else if (authorization.starts_with("Basic ")) {
      check = gate.checks_.VerifyBasic(gate.logger_, authorization.substr(6),
                                       /*admin_needs_confirmation=*/true, request.RemoteAddress());
    }
    // Tested before the verdict, so that a check that could not be carried out is not reported as
    // a refusal.
    if (check.failed()) {
      RespondPlain(writer, 500, "An internal error has occurred");
      return;
    }
    if (check.verified()) {
      http::NoteVerifiedCredential(request, check.user_id);
      // The request's work draws on its user's shares of the stores.
      const sched::CallerScope caller(check.user_id);
      // The ID is moved out last, after the two lines above have read it. The scope object has to
      // stay alive until next returns, so it must not be put into a narrower block.
      request.SetValue(restendpoint::kCurrentUserIDKey, std::move(check.user_id));
      next(request, writer);
      return;
    }
    // A refused bearer value was logged as such by its check and is never retried as Basic.
    if (!bearer) gate.logger_.Warn("Forbidden due to lack of credentials");
    RespondPlain(writer, 403, "Forbidden");
  };
}

}  // namespace vornal::redfishendpoint
