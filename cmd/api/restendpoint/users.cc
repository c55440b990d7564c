// Sign-up (POST "/v1/users") passes the gate without its credential being examined, so
// createUser never sees an identity; the account reads need a caller.

#include <optional>
#include <string>

#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/outside_quota.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/model/user_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/json/reader.h"
#include "pkg/password/hashing_lane.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateUserEnvelope[] = "createUserRequestType";

// What a sign-up body carries: the account's texts and the clear password.
struct SignUp {
  model::User user;
  std::string password;
};

// {"user": {"first", "last", "email", "username", "password"}}, every value a text; an absent
// or null "user" or member reads as empty.
absl::StatusOr<SignUp> DecodeSignUp(const nlohmann::json& body) {
  absl::StatusOr<const nlohmann::json*> user = EnvelopeMember(body, "user", kCreateUserEnvelope);
  if (!user.ok()) return user.status();
  SignUp out;
  if (*user == nullptr || (*user)->is_null()) return out;
  if (!(*user)->is_object()) {
    return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ",
                                                   json::KindName(**user),
                                                   " into value of type map[string]string"));
  }
  for (const auto& [name, value] : (*user)->items()) {
    if (!value.is_string()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "json: cannot unmarshal ", json::KindName(value), " into value of type string"));
    }
  }
  auto text = [&user](std::string_view name, std::string& into) -> absl::Status {
    absl::StatusOr<const nlohmann::json*> member = EnvelopeMember(**user, name, "");
    if (member.ok() && *member != nullptr) into = (*member)->get<std::string>();
    return absl::OkStatus();
  };
  (void)text("first", out.user.first);
  (void)text("last", out.user.last);
  (void)text("email", out.user.email);
  (void)text("username", out.user.username);
  (void)text("password", out.password);
  return out;
}

}  // namespace

void RestEndpoint::registerUserRoutes(http::Router& v1) {
  v1.Handle("/currentUser", bind(&RestEndpoint::getCurrentUser)).Methods({"GET"});
  v1.Handle("/users", bind(&RestEndpoint::createUser)).Methods({"POST"});
  v1.Handle("/users/{id}", bind(&RestEndpoint::getUser)).Methods({"GET"});
}

void RestEndpoint::createUser(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("createUser()");
  std::optional<absl::StatusOr<nlohmann::json>> body = ReadJsonBody(logger_, request, writer);
  if (!body.has_value()) return;
  absl::StatusOr<SignUp> signup = body->ok() ? DecodeSignUp(**body) : body->status();
  if (!signup.ok()) return SendDecodeFailure(logger_, writer, "user", signup.status());
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidateUser(signup->user),
                        "Failure validating user", "")) {
    return;
  }
  // Each sign-up sends mail to the address it names: counted before anything is hashed, stored
  // or sent, so that a flood spends neither the relay's quota nor the named inbox.
  if (outside_quota_ != nullptr) {
    if (std::optional<std::string> refused =
            outside_quota_->TakeSignup(logger_, request.RemoteAddress(), signup->user.email)) {
      // Answered as the user service's ResourceExhausted is answered: 500 with its text.
      return RespondWithError(writer, absl::ResourceExhaustedError(*refused));
    }
  }
  user::v1::CreateAccountRequest create;
  *create.mutable_account() = model::ToPB(signup->user);
  create.set_password(signup->password);
  // The gate never examined this request's credential: the account is made without identity.
  // The peer's address takes its share of the password hashing.
  grpc::CallContext ctx;
  ctx.set_peer(request.RemoteAddress());
  absl::StatusOr<user::v1::CreateAccountResponse> created =
      user_grpc_server_.CreateAccount(ctx, create);
  if (!created.ok()) {
    if (password::IsLaneFull(created.status())) {
      return RespondWithError(writer, absl::UnavailableError(created.status().message()));
    }
    return RespondWithError(writer, created.status());
  }
  model::User answered;
  model::FromPB(created->account(), answered);
  Envelope answer;
  answer.Record("user", answered);
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::getUser(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getUser()", {{"id", id}});
  user::v1::FindAccountRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindAccountResponse> found =
      user_grpc_server_.FindAccount(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  model::User user;
  model::FromPB(found->account(), user);
  if (user.id != id) writer.Header().Set("Location", "/v1/users/" + user.id);
  Envelope answer;
  answer.Record("user", user);
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getCurrentUser(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getCurrentUser()");
  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  writer.Header().Set("Location", "/v1/users/" + (caller == nullptr ? std::string() : *caller));
  writer.WriteHeader(302);
}

}  // namespace vornal::restendpoint
