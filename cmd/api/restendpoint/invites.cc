// Invites lie under an anonymous prefix of the gate: without a credential the handlers run
// without identity and the user service refuses them.

#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/model/invite.h"
#include "cmd/api/storage/model/invite_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/logged_path.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// One name is enough: creating is the only invite route that decodes a body.
constexpr char kCreateInviteEnvelope[] = "createInviteRequestType";

// Shared by postInvite and getInvite, so a new invite and one looked up later are converted in the
// same way.
model::Invite AnsweredInvite(const user::v1::Invite& message) {
  model::Invite invite;
  model::FromPB(message, invite);
  return invite;
}

}  // namespace

// No PUT is registered: through these routes an invite can be created, read and deleted, but not
// changed.
void RestEndpoint::registerInviteRoutes(http::Router& v1) {
  v1.Handle("/invites", bind(&RestEndpoint::getInvites)).Methods({"GET"});
  v1.Handle("/invites", bind(&RestEndpoint::postInvite)).Methods({"POST"});
  v1.Handle("/invites/{id}", bind(&RestEndpoint::deleteInvite)).Methods({"DELETE"});
  v1.Handle("/invites/{id}", bind(&RestEndpoint::getInvite)).Methods({"GET"});
}

// The query is only logged: the user service lists the caller's own invites.
void RestEndpoint::getInvites(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getInvites()", {{"query", QueryText(request)}});
  user::v1::FindInvitesRequest find;
  // Called for its side effect. In protobuf, mutable access marks the submessage as present, so
  // the request carries an empty filter; without this line it would carry none.
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindInvitesResponse> found =
      user_grpc_server_.FindInvites(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("invites", model::InvitesFromPB(found->invites()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postInvite(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postInvite()");
  model::Invite invite;
  // On failure the handler returns without writing, so DecodeBodyRecord must have answered
  // already. There is no validation step between here and the create call; a refusal by the
  // service reaches the client through RespondWithError.
  if (!DecodeBodyRecord(logger_, request, writer, "invite", kCreateInviteEnvelope, "invite",
                        invite)) {
    return;
  }
  user::v1::CreateInviteRequest create;
  *create.mutable_invite() = model::ToPB(invite);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateInviteResponse> created =
      user_grpc_server_.CreateInvite(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  // Taken from the service's answer, so values the service sets on the new invite reach the
  // client.
  answer.Record("invite", AnsweredInvite(created->invite()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteInvite(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  // Logs the path as http::LoggedPath renders it, where the group and HAT handlers log the raw id.
  // The id itself goes only into the request message.
  logger_.Trace("deleteInvite()", {{"path", http::LoggedPath(request.Path())}});
  user::v1::DeleteInviteRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteInviteResponse> deleted =
      user_grpc_server_.DeleteInvite(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // Sent only after the service reported success; a failed delete has already left through
  // RespondWithError.
  writer.WriteHeader(204);
}

void RestEndpoint::getInvite(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  // Uses http::LoggedPath as deleteInvite does, so the trace lines of both routes show an invite's
  // path in the same form.
  logger_.Trace("getInvite()", {{"path", http::LoggedPath(request.Path())}});
  user::v1::FindInviteRequest find;
  find.set_id(id);
  // The context is a named local because the service call works on what get() hands out, and it
  // must live until that call returns.
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindInviteResponse> found =
      user_grpc_server_.FindInvite(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("invite", AnsweredInvite(found->invite()));
  SendEnvelope(logger_, writer, 0, answer);
}

}  // namespace vornal::restendpoint
