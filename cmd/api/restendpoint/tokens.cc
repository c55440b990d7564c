// The token routes lie under the gate's anonymous prefix "/v1/token": they are how a caller
// gets a credential in the first place.

#include "cmd/api/restendpoint/tokens.h"

#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/tokens_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "internal/net/request.h"
#include "internal/net/response_writer.h"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "pkg/password/password.h"

namespace vornal::restendpoint {
namespace {

constexpr char kServerError[] = "server_error";
constexpr char kInternalErrorText[] = "An internal error has occurred";
constexpr char kInvalidRequest[] = "invalid_request";
constexpr char kLoginFailed[] = "Login failed";
constexpr char kInvalidClientCredentials[] = "invalid_client_credentials";

const std::string* Member(const std::map<std::string, std::string>& params,
                          const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

}  // namespace

absl::StatusOr<std::string> GenerateTokenString(const std::string& user_id, absl::Time now,
                                                absl::Duration ttl, std::string_view key) {
  model::Token claims;
  claims.user_id = user_id;
  claims.expires_at = absl::ToUnixSeconds(now + ttl);
  return model::SignToken(claims, key);
}

void SendOAuthError(const log::Logger& logger, net::ResponseWriter& writer, std::string_view code,
                    std::string_view description, int status) {
  json::Writer body;
  body.BeginObject();
  body.Key("error");
  body.String(code);
  body.Key("error_description");
  body.String(description);
  body.EndObject();
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(status);
  if (absl::Status written = writer.Write(body.text() + "\n"); !written.ok()) {
    logger.Error("Error encoding response", {{"error", written}});
  }
}

absl::StatusOr<std::map<std::string, std::string>> DecodeTextMap(const nlohmann::json& body) {
  if (!body.is_object()) {
    return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", json::KindName(body),
                                                   " into value of type map[string]string"));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : body.items()) {
    if (!value.is_string()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "json: cannot unmarshal ", json::KindName(value), " into value of type string"));
    }
    out[name] = value.get<std::string>();
  }
  return out;
}

void RestEndpoint::registerTokenRoutes(net::Router& v1) {
  v1.Handle("/tokenAuth", bind(&RestEndpoint::createToken)).Methods({"POST"});
  v1.Handle("/tokenRefresh", bind(&RestEndpoint::refreshToken)).Methods({"POST"});
}

std::optional<std::map<std::string, std::string>> RestEndpoint::readTextMapBody(
    net::Request& request, net::ResponseWriter& writer, std::string_view failure) const {
  std::optional<absl::StatusOr<nlohmann::json>> body = ReadJsonBody(logger_, request, writer);
  if (!body.has_value()) return std::nullopt;
  absl::StatusOr<std::map<std::string, std::string>> params =
      body->ok() ? DecodeTextMap(**body) : body->status();
  if (!params.ok()) {
    logger_.Error(failure, {{"error", params.status()}});
    SendOAuthError(logger_, writer, kInvalidRequest, failure, 400);
    return std::nullopt;
  }
  return *std::move(params);
}

void RestEndpoint::createToken(net::Request& request, net::ResponseWriter& writer) const {
  logger_.Trace("createToken()");
  std::optional<std::map<std::string, std::string>> params =
      readTextMapBody(request, writer, "Failed decoding OAuth params");
  if (!params.has_value()) return;
  const std::string* code = Member(*params, "code");
  const std::string* client_id = Member(*params, "client_id");
  if (code != nullptr && client_id != nullptr) {
    return createTokenForAuthorizationCodeGrant(request, writer, *code, *client_id);
  }
  const std::string* username = Member(*params, "username");
  const std::string* password = Member(*params, "password");
  if (username != nullptr && password != nullptr) {
    return createTokenForPasswordGrant(writer, *username, *password);
  }
  SendOAuthError(logger_, writer, kInvalidRequest,
                 "A grant requires either code and client_id, or username and password", 400);
}

void RestEndpoint::createTokenForPasswordGrant(net::ResponseWriter& writer,
                                               const std::string& username,
                                               const std::string& password) const {
  logger_.Trace("createTokenForPasswordGrant()");
  absl::StatusOr<model::User> user = users_dao_.FindByUsername(username);
  if (!user.ok()) {
    if (dao::IsErrNotFound(user.status())) {
      logger_.Warn("No such user", {{"username", username}});
      return SendOAuthError(logger_, writer, "invalid_client_id", kLoginFailed, 400);
    }
    logger_.Error("Failed looking up user", {{"error", user.status()}});
    return SendOAuthError(logger_, writer, kServerError, kInternalErrorText, 500);
  }
  const std::string_view hash(reinterpret_cast<const char*>(user->password.data()),
                              user->password.size());
  if (hash.empty() || !password::PasswordMatchesHash(hash, password)) {
    logger_.Error("Wrong password attempt for user",
                  {{"error", absl::UnauthenticatedError("the password does not match")},
                   {"user", user->username}});
    return SendOAuthError(logger_, writer, kInvalidClientCredentials, kLoginFailed, 400);
  }
  // The administrator is seeded without a mailbox to confirm, so it signs in regardless.
  if (!user->email_confirmed && user->id != model::kAdminUserID) {
    logger_.Error("Email address not yet confirmed", {{"user", user->id}});
    return SendOAuthError(logger_, writer, "authorization_pending",
                          "This account has not yet confirmed its email address", 400);
  }
  generateAndStoreTokensThenRespond(writer, user->id);
}

void RestEndpoint::createTokenForAuthorizationCodeGrant(net::Request& request,
                                                        net::ResponseWriter& writer,
                                                        const std::string& code,
                                                        const std::string& client_id) const {
  logger_.Trace("createTokenForAuthorizationCodeGrant()");
  (void)request;
  (void)code;
  std::string provider;
  if (client_id == settings::GetString("github-client-id")) {
    provider = "GitHub";
  } else if (client_id == settings::GetString("gitlab-client-id")) {
    provider = "GitLab";
  } else {
    logger_.Error("Unsupported OAuth client id", {{"client_id", client_id}});
    return SendOAuthError(logger_, writer, kInvalidClientCredentials, kLoginFailed, 400);
  }
  // No identity connector is wired in yet: the exchange cannot succeed.
  logger_.Warn("Failed handling OAuth callback",
               {{"error", absl::UnavailableError(provider + " sign-in is not available")}});
  SendOAuthError(logger_, writer, kInvalidClientCredentials, kLoginFailed, 400);
}

void RestEndpoint::refreshToken(net::Request& request, net::ResponseWriter& writer) const {
  logger_.Trace("refreshToken()");
  std::optional<std::map<std::string, std::string>> params =
      readTextMapBody(request, writer, "Failed decoding credentials");
  if (!params.has_value()) return;
  const std::string* given = Member(*params, "refresh_token");
  const std::string refresh = given == nullptr ? std::string() : *given;
  absl::StatusOr<bool> live = tokens_dao_.RefreshTokenExists(refresh);
  if (!live.ok()) logger_.Error("Failed looking up refresh token", {{"error", live.status()}});
  if (!live.ok() || !*live) {
    return SendOAuthError(logger_, writer, "invalid_grant", "Unknown refresh token", 400);
  }
  absl::StatusOr<model::Token> claims =
      model::ParseTokenString(refresh, settings::GetString("token-signing-key"));
  if (!claims.ok()) {
    logger_.Error("Failed parsing refresh token", {{"error", claims.status()}});
    return SendOAuthError(logger_, writer, kInvalidRequest, "Failed parsing refresh token", 400);
  }
  absl::StatusOr<model::User> user = users_dao_.FindByID(claims->user_id);
  if (!user.ok()) {
    if (dao::IsErrNotFound(user.status())) {
      logger_.Warn("No such user", {{"user", claims->user_id}});
      return SendOAuthError(logger_, writer, "inactive_user", "No such user", 400);
    }
    logger_.Error("Failed looking up user", {{"error", user.status()}});
    return SendOAuthError(logger_, writer, kServerError, kInternalErrorText, 500);
  }
  generateAndStoreTokensThenRespond(writer, user->id);
}

void RestEndpoint::generateAndStoreTokensThenRespond(net::ResponseWriter& writer,
                                                     const std::string& user_id) const {
  logger_.Trace("generateAndStoreTokensThenRespond()", {{"user", user_id}});
  const std::string key = settings::GetString("token-signing-key");
  const absl::Time now = absl::Now();
  absl::StatusOr<std::string> token = GenerateTokenString(user_id, now, kTokenTTL, key);
  if (!token.ok()) {
    logger_.Error("Failed signing token", {{"error", token.status()}});
    return SendOAuthError(logger_, writer, kServerError, kInternalErrorText, 500);
  }
  absl::StatusOr<std::string> refresh = GenerateTokenString(user_id, now, kRefreshTokenTTL, key);
  if (!refresh.ok()) {
    logger_.Error("Failed signing refresh token", {{"error", refresh.status()}});
    return SendOAuthError(logger_, writer, kServerError, kInternalErrorText, 500);
  }
  if (absl::Status stored =
          tokens_dao_.CreateTokenAndRefreshToken(*token, *refresh, kTokenTTL, kRefreshTokenTTL);
      !stored.ok()) {
    logger_.Error("Failed storing tokens", {{"error", stored}});
    return SendOAuthError(logger_, writer, kServerError, kInternalErrorText, 500);
  }
  json::Writer body;
  body.BeginObject();
  body.Key("token");
  body.String(*token);
  body.Key("refresh_token");
  body.String(*refresh);
  body.EndObject();
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(200);
  (void)writer.Write(body.text() + "\n");
}

}  // namespace vornal::restendpoint
