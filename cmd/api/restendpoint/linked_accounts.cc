// Linked-account writes side-load the linked user, whose list of linked accounts they change.

#include <string>
#include <vector>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/dao/linked_account_filter.h"
#include "cmd/api/storage/model/linked_account.h"
#include "cmd/api/storage/model/linked_account_pb.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/model/user_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// Envelope names for the bodies of POST and PUT; each handler passes its own to DecodeBodyRecord.
constexpr char kCreateLinkedAccountEnvelope[] = "CreateLinkedAccountRequestType";
constexpr char kUpdateLinkedAccountEnvelope[] = "UpdateLinkedAccountRequestType";

// By creator and linked user, the values as given (an empty one is a condition on the empty
// text). The caller is not added: the user service keeps to the caller's own records.
user::v1::LinkedAccountFilter parseLinkedAccountFilter(const http::Request& request) {
  dao::LinkedAccountFilter filter;
  // With keep_empty, "?createdBy=" still sets the condition, whereas a missing parameter sets
  // none. The lambda filter leaves this argument at its default, so the two endpoints treat empty
  // values differently.
  filter.created_by_user_id = FilterValue(request.Query(), "createdBy", /*keep_empty=*/true);
  filter.user_id = FilterValue(request.Query(), "user", /*keep_empty=*/true);
  return dao::ToPB(filter);
}

// Shared by the create and update handlers so that both report failures with the same texts. On
// false the caller must return at once without writing, since the writer was already handed to
// PassesValidation.
bool ValidLinkedAccount(const log::Logger& logger, const usergrpcserver::UserGrpcServer& users,
                        http::ResponseWriter& writer, const model::LinkedAccount& linked_account) {
  return PassesValidation(logger, writer, users.ValidateLinkedAccount(linked_account),
                          "Failure validating linked account", "Linked account validation failed");
}

// Builds the answer from the service's message, so values in the response take precedence over
// those the client sent.
model::LinkedAccount AnsweredLinkedAccount(const user::v1::LinkedAccount& message) {
  model::LinkedAccount linked_account;
  model::FromPB(message, linked_account);
  return linked_account;
}

// Wraps the one changed account in a vector because the envelope carries it as a list under
// "users". The element is created first and then filled in place, so the result has exactly one
// user.
std::vector<model::User> ChangedUserList(const user::v1::Account& message) {
  std::vector<model::User> users(1);
  model::FromPB(message, users.front());
  return users;
}

}  // namespace

// Collection and single-record paths each carry several methods, told apart by Methods. The
// handlers for the {id} paths read the identifier back with PathVar("id"), so the two names must
// stay equal.
void RestEndpoint::registerLinkedAccountRoutes(http::Router& v1) {
  v1.Handle("/linkedAccounts", bind(&RestEndpoint::getLinkedAccounts)).Methods({"GET"});
  v1.Handle("/linkedAccounts", bind(&RestEndpoint::postLinkedAccount)).Methods({"POST"});
  v1.Handle("/linkedAccounts/{id}", bind(&RestEndpoint::deleteLinkedAccount)).Methods({"DELETE"});
  v1.Handle("/linkedAccounts/{id}", bind(&RestEndpoint::getLinkedAccount)).Methods({"GET"});
  v1.Handle("/linkedAccounts/{id}", bind(&RestEndpoint::putLinkedAccount)).Methods({"PUT"});
}

// A failed search answers with the error alone; the envelope is not started until the status has
// been checked, because found may be dereferenced only when it is ok.
void RestEndpoint::getLinkedAccounts(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getLinkedAccounts()", {{"query", QueryText(request)}});
  user::v1::FindLinkedAccountsRequest find;
  *find.mutable_filter() = parseLinkedAccountFilter(request);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindLinkedAccountsResponse> found =
      user_grpc_server_.FindLinkedAccounts(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("linkedAccounts", model::LinkedAccountsFromPB(found->linked_accounts()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Decodes, validates, creates and then answers 201 with the new record, plus the linked user when
// the service reports that it changed.
void RestEndpoint::postLinkedAccount(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postLinkedAccount()");
  model::LinkedAccount linked_account;
  if (!DecodeBodyRecord(logger_, request, writer, "linkedAccount", kCreateLinkedAccountEnvelope,
                        "linked account", linked_account)) {
    return;
  }
  // Must precede the service call: an invalid account ends here and nothing is created.
  if (!ValidLinkedAccount(logger_, user_grpc_server_, writer, linked_account)) return;
  user::v1::CreateLinkedAccountRequest create;
  *create.mutable_linked_account() = model::ToPB(linked_account);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateLinkedAccountResponse> created =
      user_grpc_server_.CreateLinkedAccount(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("linkedAccount", AnsweredLinkedAccount(created->linked_account()));
  // The presence check matters because reading an unset protobuf message field yields a default
  // instance. Without it, an unchanged user would be sent as a blank record in "users".
  if (created->has_changed_account()) {
    answer.List("users", ChangedUserList(created->changed_account()));
  }
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteLinkedAccount(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteLinkedAccount()", {{"id", id}});
  user::v1::DeleteLinkedAccountRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteLinkedAccountResponse> deleted =
      user_grpc_server_.DeleteLinkedAccount(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // Two success answers exist. Without a changed account there is nothing to send, so the status
  // is 204 with no body; with one, the status is 200 and the body lists that user. A client has to
  // accept both.
  if (!deleted->has_changed_account()) {
    writer.WriteHeader(204);
    return;
  }
  Envelope answer;
  answer.List("users", ChangedUserList(deleted->changed_account()));
  SendEnvelope(logger_, writer, 200, answer);
}

// Shares AnsweredLinkedAccount with the create and update handlers, so a record has the same shape
// in all three answers.
void RestEndpoint::getLinkedAccount(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getLinkedAccount()", {{"id", id}});
  user::v1::FindLinkedAccountRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindLinkedAccountResponse> found =
      user_grpc_server_.FindLinkedAccount(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("linkedAccount", AnsweredLinkedAccount(found->linked_account()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Follows the steps of postLinkedAccount with the identifier taken from the path. The answer is
// 200 and holds the linked account alone; no "users" list is added here.
void RestEndpoint::putLinkedAccount(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putLinkedAccount()", {{"id", id}});
  model::LinkedAccount linked_account;
  if (!DecodeBodyRecord(logger_, request, writer, "linkedAccount", kUpdateLinkedAccountEnvelope,
                        "linkedAccount", linked_account)) {
    return;
  }
  // Replaces any id that came with the body, so the path decides which record is updated. It has
  // to happen before validation and before ToPB copies the record into the request.
  linked_account.id = id;
  if (!ValidLinkedAccount(logger_, user_grpc_server_, writer, linked_account)) return;
  user::v1::UpdateLinkedAccountRequest update;
  *update.mutable_linked_account() = model::ToPB(linked_account);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateLinkedAccountResponse> updated =
      user_grpc_server_.UpdateLinkedAccount(ctx.get(), update);
  // Checked before updated is dereferenced, since reading the value of a failed StatusOr ends the
  // program or throws.
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("linkedAccount", AnsweredLinkedAccount(updated->linked_account()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
