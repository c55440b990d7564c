// The token routes lie under the gate's anonymous prefix "/v1/token": they are how a caller
// gets a credential in the first place.

#include "cmd/api/restendpoint/tokens.h"

#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/oauth_connector.h"
#include "cmd/api/restendpoint/oauth_github.h"
#include "cmd/api/restendpoint/oauth_gitlab.h"
#include "cmd/api/restendpoint/outside_quota.h"
#include "cmd/api/restendpoint/password_guard.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/tokens_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/linked_account.h"
#include "cmd/api/storage/model/linked_account_pb.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/grpc/call_context.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/middleware/grpc_authorization_middleware.h"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "pkg/password/hashing_lane.h"
#include "pkg/password/password.h"

namespace vornal::restendpoint {
namespace {

// These codes go to the client in the "error" field, so clients may depend on their spelling. The
// texts beside them are deliberately general, while the actual cause is written to the log.
constexpr char kServerError[] = "server_error";
constexpr char kInternalErrorText[] = "An internal error has occurred";
constexpr char kInvalidRequest[] = "invalid_request";
constexpr char kLoginFailed[] = "Login failed";
constexpr char kInvalidClientCredentials[] = "invalid_client_credentials";

// These names are data as well as log text. They are saved as a link's identity provider and begin
// its sign-in mark, so changing one would keep earlier links from being found.
constexpr char kGitHub[] = "GitHub";
constexpr char kGitLab[] = "GitLab";

// One provider exchange, logged as the sign-in flow logs it: the identity at debug level (it
// holds no secret), a failure as a warning.
absl::StatusOr<ProviderIdentity> ExchangeWith(const log::Logger& logger,
                                              const IdentityConnector& connector,
                                              const std::string& code, const std::string& idp) {
  absl::StatusOr<ProviderIdentity> identity = connector.HandleCallback(code);
  if (!identity.ok()) {
    logger.Warn("Failed handling OAuth callback", {{"error", identity.status()}});
    return identity.status();
  }
  logger.Debug(absl::StrCat("Received identity from ", idp, ": ", DescribeIdentity(*identity)));
  return identity;
}

// Tells a missing parameter, which gives null, from one that is present but empty. The pointer
// leads into the map, so the map has to outlive its use. The handlers keep theirs until the grant
// has finished.
const std::string* Member(const std::map<std::string, std::string>& params,
                          const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

}  // namespace

// The expiry is kept in whole Unix seconds, rounded down, so a token may expire up to a second
// early. At 1000.7 with a lifetime of 60 seconds it becomes 1060. The time is a parameter so that
// a caller can sign several tokens from one instant.
absl::StatusOr<std::string> GenerateTokenString(const std::string& user_id, absl::Time now,
                                                absl::Duration ttl, std::string_view key) {
  model::Token claims;
  claims.user_id = user_id;
  claims.expires_at = absl::ToUnixSeconds(now + ttl);
  return model::SignToken(claims, key);
}

// Writes the error and returns normally, so a handler has to return after it or a second answer
// would follow the first. The body is built with the JSON writer, which takes care of quoting the
// description.
void SendOAuthError(const log::Logger& logger, http::ResponseWriter& writer, std::string_view code,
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
  // The status has been written by now, so a failed write can no longer be turned into another
  // answer and is only logged.
  if (absl::Status written = writer.Write(body.text() + "\n"); !written.ok()) {
    logger.Error("Error encoding response", {{"error", written}});
  }
}

// Accepts only a flat object of strings. One value of another kind, null included, rejects the
// whole body: {"code":"x","n":1} fails although "code" is fine. The error names the JSON kind and
// not the value, so a password or code sent in the wrong form does not reach the log through it.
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

// Both paths begin with "token", which places them under the anonymous prefix "/v1/token". A new
// path that does not start that way would fall outside the prefix and demand the credential it is
// meant to give.
void RestEndpoint::registerTokenRoutes(http::Router& v1) {
  v1.Handle("/tokenAuth", bind(&RestEndpoint::createToken)).Methods({"POST"});
  v1.Handle("/tokenRefresh", bind(&RestEndpoint::refreshToken)).Methods({"POST"});
}

std::optional<std::map<std::string, std::string>> RestEndpoint::readTextMapBody(
    http::Request& request, http::ResponseWriter& writer, std::string_view failure) const {
  // The result has two layers. An empty optional means there is nothing left to do here, while an
  // inner error status is still to be answered below.
  std::optional<absl::StatusOr<nlohmann::json>> body = ReadJsonBody(logger_, request, writer);
  if (!body.has_value()) return std::nullopt;
  // A body that could not be read and one of the wrong shape are joined into one status, so both
  // are logged and answered with 400 in the same way. The client gets the text in failure, and the
  // detail stays in the log.
  absl::StatusOr<std::map<std::string, std::string>> params =
      body->ok() ? DecodeTextMap(**body) : body->status();
  if (!params.ok()) {
    logger_.Error(failure, {{"error", params.status()}});
    SendOAuthError(logger_, writer, kInvalidRequest, failure, 400);
    return std::nullopt;
  }
  return *std::move(params);
}

void RestEndpoint::createToken(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("createToken()");
  std::optional<std::map<std::string, std::string>> params =
      readTextMapBody(request, writer, "Failed decoding OAuth params");
  if (!params.has_value()) return;
  const std::string* code = Member(*params, "code");
  const std::string* client_id = Member(*params, "client_id");
  // The grant is chosen by which parameters are present, not by their contents. The code pair is
  // tested first and wins if both pairs are sent. Half a pair does not block the other: code,
  // username and password without client_id lead to the password grant.
  if (code != nullptr && client_id != nullptr) {
    return createTokenForAuthorizationCodeGrant(request, writer, *code, *client_id);
  }
  const std::string* username = Member(*params, "username");
  const std::string* password = Member(*params, "password");
  if (username != nullptr && password != nullptr) {
    return createTokenForPasswordGrant(request, writer, *username, *password);
  }
  SendOAuthError(logger_, writer, kInvalidRequest,
                 "A grant requires either code and client_id, or username and password", 400);
}

// Signs a user in by going from lookup to password check to confirmation check, and issues tokens
// only at the end. Each failure answers and returns on its own.
void RestEndpoint::createTokenForPasswordGrant(http::Request& request, http::ResponseWriter& writer,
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
  // The stored hash is viewed in place without a copy, so it relies on user staying alive and
  // unchanged during the check. An empty hash counts as a mismatch without any comparison being
  // run. This matters for users created by a provider sign-in, which sets no password on them.
  const std::string_view hash(reinterpret_cast<const char*>(user->password.data()),
                              user->password.size());
  // The administrator is seeded without a mailbox to confirm, so it signs in regardless.
  const bool pending = !user->email_confirmed && user->id != model::kAdminUserID;
  // An account that may not sign in yet counts its checks as failures: its password cannot be
  // guessed at bcrypt's cost without the guard cutting the guesser off.
  const absl::StatusOr<bool> matches =
      hash.empty() ? absl::StatusOr<bool>(false)
      : password_guard_ != nullptr
          ? password_guard_->CheckOnLane(logger_, PasswordUse::kGrant, username,
                                         request.RemoteAddress(), hash, password, pending)
          : password::PasswordMatchesHashOnLane(request.RemoteAddress(), hash, password);
  // An error here means the check was not carried out, which is not the same as a wrong password.
  // It is answered with 503 so that a client can try again, while a mismatch below gets 400.
  if (!matches.ok()) {
    logger_.Warn("Password check refused", {{"error", matches.status()}});
    return SendOAuthError(logger_, writer, "temporarily_unavailable",
                          std::string(matches.status().message()), 503);
  }
  if (!*matches) {
    logger_.Error("Wrong password attempt for user",
                  {{"error", absl::UnauthenticatedError("the password does not match")},
                   {"user", user->username}});
    return SendOAuthError(logger_, writer, kInvalidClientCredentials, kLoginFailed, 400);
  }
  // Reached only with the right password. Testing this before the match would tell someone without
  // the password that the account is still unconfirmed.
  if (pending) {
    logger_.Error("Email address not yet confirmed", {{"user", user->id}});
    return SendOAuthError(logger_, writer, "authorization_pending",
                          "This account has not yet confirmed its email address", 400);
  }
  generateAndStoreTokensThenRespond(writer, user->id);
}

void RestEndpoint::createTokenForAuthorizationCodeGrant(http::Request& request,
                                                        http::ResponseWriter& writer,
                                                        const std::string& code,
                                                        const std::string& client_id) const {
  logger_.Trace("createTokenForAuthorizationCodeGrant()");
  // Each grant calls the provider, on this server's account with it: counted per address first.
  if (outside_quota_ != nullptr) {
    if (std::optional<std::string> refused =
            outside_quota_->TakeGrant(logger_, request.RemoteAddress())) {
      // The token endpoints answer every failure of theirs 500 "server_error"; the description
      // says this one.
      return SendOAuthError(logger_, writer, "server_error", *refused, 500);
    }
  }
  std::string idp;
  // Starts out as an error status. Each branch that goes on assigns it, and the one for an unknown
  // client id returns.
  absl::StatusOr<ProviderIdentity> identity;
  // The client id sent with the code picks the provider by comparison with the configured ids. It
  // serves only to choose, because the connectors read their own id from the settings.
  if (client_id == settings::GetString("github-client-id")) {
    idp = kGitHub;
    identity = createTokenForGitHubAuthorizationCodeGrant(code);
  } else if (client_id == settings::GetString("gitlab-client-id")) {
    idp = kGitLab;
    identity = createTokenForGitLabAuthorizationCodeGrant(code);
  } else {
    logger_.Error("Unsupported OAuth client id", {{"client_id", client_id}});
    return SendOAuthError(logger_, writer, kInvalidClientCredentials, kLoginFailed, 400);
  }
  // The cause was already logged by ExchangeWith, so the client gets the same general answer as
  // for an unknown client id.
  if (!identity.ok()) {
    return SendOAuthError(logger_, writer, kInvalidClientCredentials, kLoginFailed, 400);
  }
  afterSuccessfulAuthorizationCodeGrant(request, writer, idp, *identity);
}

absl::StatusOr<ProviderIdentity> RestEndpoint::createTokenForGitHubAuthorizationCodeGrant(
    const std::string& code) const {
  logger_.Trace("createTokenForGitHubAuthorizationCodeGrant");
  // The connector is built anew for each grant, so it takes the settings as they are at that
  // moment. The GitHub addresses come from members of the endpoint, unlike GitLab's base address,
  // which is a setting.
  const GitHubConnector connector(
      settings::GetString("github-client-id"), settings::GetString("github-client-secret"),
      settings::GetString("github-redirect-uri"), github_web_url_, github_api_url_);
  return ExchangeWith(logger_, connector, code, kGitHub);
}

absl::StatusOr<ProviderIdentity> RestEndpoint::createTokenForGitLabAuthorizationCodeGrant(
    const std::string& code) const {
  logger_.Trace("createTokenForGitLabAuthorizationCodeGrant");
  const GitLabConnector connector(
      settings::GetString("gitlab-base-url"), settings::GetString("gitlab-client-id"),
      settings::GetString("gitlab-client-secret"), settings::GetString("gitlab-redirect-uri"));
  return ExchangeWith(logger_, connector, code, kGitLab);
}

// Finds or creates the user behind a provider identity, brings the link to that identity up to
// date, and then issues tokens. The user is sought first by a marked link and then by email
// address, and is created if neither finds one. These steps are separate calls with no shared
// transaction here, so a failure late in the method leaves the earlier changes in place.
void RestEndpoint::afterSuccessfulAuthorizationCodeGrant(http::Request& request,
                                                         http::ResponseWriter& writer,
                                                         const std::string& idp,
                                                         const ProviderIdentity& identity) const {
  logger_.Trace("afterSuccessfulAuthorizationCodeGrant()");
  // Logs the real cause and answers with a general 500. It does not end the method by itself, so
  // each use has to be returned.
  const auto fail = [&](std::string_view message, const absl::Status& error) {
    logger_.Error(message, {{"error", error}});
    SendOAuthError(logger_, writer, kServerError, kInternalErrorText, 500);
  };
  if (linked_accounts_dao_ == nullptr) {
    return fail("Failed searching for existing linked account",
                absl::FailedPreconditionError("no linked-account store"));
  }
  model::LinkedAccountIdentity linked_identity;
  linked_identity.email = identity.email;
  linked_identity.email_verified = identity.email_verified;
  linked_identity.preferred_username = identity.preferred_username;
  linked_identity.user_id = identity.user_id;
  linked_identity.user_name = identity.user_name;
  // The mark joins provider and user id, for example "GitHub:42". The provider is part of it
  // because two providers may give out the same id.
  const std::string sign_in = absl::StrCat(idp, ":", identity.user_id);

  // A returning identity is known by the link its last sign-in marked, whatever its address.
  std::optional<model::User> user;
  std::optional<model::LinkedAccount> link;
  absl::StatusOr<model::LinkedAccount> marked =
      linked_accounts_dao_->FindByIdentity(idp, identity.user_id);
  if (marked.ok()) {
    absl::StatusOr<model::User> owner = users_dao_.FindByID(marked->user_id);
    // User and link are set together, so a link present after this block belongs to the user
    // found. If the link's user no longer exists, both stay empty and the search goes on by email
    // address. Any other lookup error ends the sign-in, so that a store failure is not mistaken
    // for a new user.
    if (owner.ok()) {
      user = *std::move(owner);
      link = *std::move(marked);
    } else if (!dao::IsErrNotFound(owner.status())) {
      return fail("Failed looking up user", owner.status());
    }
  } else if (!dao::IsErrNotFound(marked.status())) {
    return fail("Failed searching for existing linked account", marked.status());
  }

  if (!user.has_value()) {
    absl::StatusOr<model::User> holder = users_dao_.FindByEmail(identity.email);
    if (holder.ok()) {
      // Anyone can put any address on a provider account: only one the provider verified may
      // reach, or replace, the account that holds it here.
      if (!identity.email_verified) {
        logger_.Warn("Refusing sign-in with an unverified email address of an existing account",
                     {{"idp", idp}});
        return SendOAuthError(logger_, writer, kInvalidClientCredentials, kLoginFailed, 400);
      }
      // A confirmed holder becomes the signed-in user. An unconfirmed one is deleted and user
      // stays empty, so the block below creates a new account with that address and nothing of the
      // old one, its password included, carries over.
      if (holder->email_confirmed) {
        user = *std::move(holder);
      } else if (absl::Status deleted = users_dao_.DeleteByID(holder->id); !deleted.ok()) {
        return fail("Failed deleting unconfirmed user to make room for a new one", deleted);
      }
    } else if (!dao::IsErrNotFound(holder.status())) {
      return fail("Failed looking up user", holder.status());
    }
  }
  if (!user.has_value()) {
    model::User created;
    created.username = identity.preferred_username;
    created.email = identity.email;
    created.email_confirmed = identity.email_verified;
    // The name is split at the first blank. "A B C" gives first "A" and last "B C". Without a
    // blank, find returns npos, so substr takes the whole name as first and last becomes empty.
    const size_t blank = identity.user_name.find(' ');
    created.first = identity.user_name.substr(0, blank);
    created.last = blank == std::string::npos ? "" : identity.user_name.substr(blank + 1);
    if (absl::Status stored = users_dao_.Create(created); !stored.ok()) {
      return fail("Failed creating user", stored);
    }
    // The user is moved only after Create succeeded. The id read from it below is the one Create
    // left in the record.
    user = std::move(created);
  }

  // The links are the signing-in user's own: the user service lets only their creator read
  // or change them, and the request itself carries no identity (or somebody else's).
  RequestCallContext request_ctx(request);
  // The user id is placed on the context so that the link calls below run as this user. It has to
  // come after the user is settled, and request_ctx stays alive for as long as the calls use it.
  grpc::CallContext ctx = request_ctx.get().WithValue(middleware::kCurrentUserIDKey, user->id);
  // Without a marked link, one may still exist for this user and provider. It is reused so that a
  // second one is not created beside it. If several match, the first is taken.
  if (!link.has_value()) {
    user::v1::FindLinkedAccountsRequest find;
    find.mutable_filter()->set_identity_provider(idp);
    find.mutable_filter()->set_user_id(user->id);
    absl::StatusOr<user::v1::FindLinkedAccountsResponse> found =
        user_grpc_server_.FindLinkedAccounts(ctx, find);
    if (!found.ok()) return fail("Failed searching for existing linked account", found.status());
    if (found->linked_accounts_size() > 0) {
      link.emplace();
      model::FromPB(found->linked_accounts(0), *link);
    }
  }
  std::string link_id;
  if (link.has_value()) {
    // Only the identity part is replaced, so the link keeps its id and owner while the address and
    // names follow what the provider reports now.
    link->identity = linked_identity;
    user::v1::UpdateLinkedAccountRequest update;
    *update.mutable_linked_account() = model::ToPB(*link);
    absl::StatusOr<user::v1::UpdateLinkedAccountResponse> updated =
        user_grpc_server_.UpdateLinkedAccount(ctx, update);
    if (!updated.ok()) {
      return fail("Failed updating linked account with latest properties from IdP",
                  updated.status());
    }
    link_id = link->id;
  } else {
    model::LinkedAccount fresh;
    fresh.identity = linked_identity;
    fresh.identity_provider = idp;
    fresh.user_id = user->id;
    fresh.created_by_user_id = user->id;
    fresh.updated_by_user_id = user->id;
    user::v1::CreateLinkedAccountRequest create;
    *create.mutable_linked_account() = model::ToPB(fresh);
    absl::StatusOr<user::v1::CreateLinkedAccountResponse> created =
        user_grpc_server_.CreateLinkedAccount(ctx, create);
    if (!created.ok()) return fail("Failed creating linked account", created.status());
    // The local record was sent without an id, so the id is taken from the response. The mark
    // below needs it.
    link_id = created->linked_account().id();
  }
  // Only this mark, written after the provider vouched for the identity, lets the identity
  // find this account again.
  if (absl::Status recorded = linked_accounts_dao_->MarkSignIn(link_id, sign_in); !recorded.ok()) {
    return fail("Failed recording sign-in on linked account", recorded);
  }
  generateAndStoreTokensThenRespond(writer, user->id);
}

// Exchanges a refresh token for a new pair. The token has to pass two tests: it must be present in
// the store, and it must parse under the signing key. The store check comes first, so a token that
// was never stored or is gone from there is refused whatever its signature.
void RestEndpoint::refreshToken(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("refreshToken()");
  std::optional<std::map<std::string, std::string>> params =
      readTextMapBody(request, writer, "Failed decoding credentials");
  if (!params.has_value()) return;
  const std::string* given = Member(*params, "refresh_token");
  const std::string refresh = given == nullptr ? std::string() : *given;
  absl::StatusOr<bool> live = tokens_dao_.RefreshTokenExists(refresh);
  if (!live.ok()) logger_.Error("Failed looking up refresh token", {{"error", live.status()}});
  // A failed lookup is logged but answered like an unknown token. The order of the test matters,
  // since the value may be read only when the lookup succeeded.
  if (!live.ok() || !*live) {
    return SendOAuthError(logger_, writer, "invalid_grant", "Unknown refresh token", 400);
  }
  absl::StatusOr<model::Token> claims =
      model::ParseTokenString(refresh, settings::GetString("token-signing-key"));
  if (!claims.ok()) {
    logger_.Error("Failed parsing refresh token", {{"error", claims.status()}});
    return SendOAuthError(logger_, writer, kInvalidRequest, "Failed parsing refresh token", 400);
  }
  // The user is loaded again because the account may have been deleted since the token was issued.
  // The id comes from the parsed claims and not from the request body.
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

// The common end of the password, provider and refresh paths, which must have established the user
// before calling it. Both tokens are signed with one key and from one instant, so they differ only
// in lifetime. Nothing is stored until both are signed, so a signing failure leaves no half pair
// behind.
void RestEndpoint::generateAndStoreTokensThenRespond(http::ResponseWriter& writer,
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
  // The pair is stored before it is sent. A client therefore does not receive a refresh token that
  // refreshToken would reject for being absent from the store.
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
  // The header has to be set before WriteHeader sends the status, and the body comes last.
  writer.Header().Set("Content-Type", "application/json");
  writer.WriteHeader(200);
  (void)writer.Write(body.text() + "\n");
}

}  // namespace vornal::restendpoint
