/*
 * Answers the REST group routes by turning each request into a message for the user service and
 * the service's answer back into an envelope. Reads and deletes take their key from the path or
 * their filter from the query; the two writes decode the body into a model::Group, check it and
 * only then convert it to protobuf. Each service call gets a context built from the request. A
 * failed status ends the handler through RespondWithError, so an answer is only built from a
 * result that exists. The handlers are const and share the logger and the user service.
 */
#include <string>

#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/dao/group_filter.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/group_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateGroupEnvelope[] = "CreateGroupRequestType";
constexpr char kUpdateGroupEnvelope[] = "UpdateGroupRequestType";

// The caller's groups, by name; identifiers and parent are never set from a request.
user::v1::GroupFilter parseGroupFilter(const http::Request& request) {
  dao::GroupFilter filter;
  // CurrentUserID gives a pointer that is null when the request has no caller, so it is tested
  // before it is read.
  if (const std::string* caller = AuthorizationMiddleware::CurrentUserID(request)) {
    filter.created_by_user_id = *caller;
  }
  filter.name = FilterValue(request.Query(), "name");
  return dao::ToPB(filter);
}

// On false both callers return without writing anything, so PassesValidation must already have
// answered the client by then.
bool ValidGroup(const log::Logger& logger, const usergrpcserver::UserGrpcServer& users,
                http::ResponseWriter& writer, const model::Group& group) {
  return PassesValidation(logger, writer, users.ValidateGroup(group), "Failure validating group",
                          "GroupID validation failed");
}

// Starts from a default group, so whatever FromPB does not fill keeps its default value in the
// answer.
model::Group AnsweredGroup(const user::v1::Group& message) {
  model::Group group;
  model::FromPB(message, group);
  return group;
}

}  // namespace

// A path is registered once per method. The placeholder must stay "id", the name the handlers pass
// to PathVar.
void RestEndpoint::registerGroupRoutes(http::Router& v1) {
  v1.Handle("/groups", bind(&RestEndpoint::getGroups)).Methods({"GET"});
  v1.Handle("/groups", bind(&RestEndpoint::postGroups)).Methods({"POST"});
  v1.Handle("/groups/{id}", bind(&RestEndpoint::deleteGroup)).Methods({"DELETE"});
  v1.Handle("/groups/{id}", bind(&RestEndpoint::getGroup)).Methods({"GET"});
  v1.Handle("/groups/{id}", bind(&RestEndpoint::putGroup)).Methods({"PUT"});
}

void RestEndpoint::getGroups(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getGroups()", {{"query", QueryText(request)}});
  user::v1::FindGroupsRequest find;
  *find.mutable_filter() = parseGroupFilter(request);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindGroupsResponse> found =
      user_grpc_server_.FindGroups(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("groups", model::GroupsFromPB(found->groups()));
  // The reads pass 0, which is no HTTP status, where the writes name 201 or 200 themselves.
  SendEnvelope(logger_, writer, 0, answer);
}

// The caller owns the new group; its members stay as sent, so they must name the caller.
void RestEndpoint::postGroups(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postGroups()");
  model::Group group;
  if (!DecodeBodyRecord(logger_, request, writer, "group", kCreateGroupEnvelope, "group", group)) {
    return;
  }
  // Runs after decoding, so it replaces an owner sent in the body: if u1 posts a group with owner
  // u2, the group goes on with owner u1. It also runs before ValidGroup, so the check sees the
  // owner that is sent to the service.
  if (const std::string* caller = AuthorizationMiddleware::CurrentUserID(request)) {
    group.owner_user_id = *caller;
  }
  if (!ValidGroup(logger_, user_grpc_server_, writer, group)) return;
  user::v1::CreateGroupRequest create;
  *create.mutable_group() = model::ToPB(group);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateGroupResponse> created =
      user_grpc_server_.CreateGroup(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  // Built from the service's answer and not from the decoded body, so the client sees the group as
  // the service returned it.
  answer.Record("group", AnsweredGroup(created->group()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteGroup(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteGroup()", {{"id", id}});
  user::v1::DeleteGroupRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteGroupResponse> deleted =
      user_grpc_server_.DeleteGroup(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // A 204 answer has no body, so no envelope is built.
  writer.WriteHeader(204);
}

void RestEndpoint::getGroup(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getGroup()", {{"id", id}});
  user::v1::FindGroupRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindGroupResponse> found = user_grpc_server_.FindGroup(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("group", AnsweredGroup(found->group()));
  SendEnvelope(logger_, writer, 0, answer);
}

// The body is the whole group: owner and members as sent.
void RestEndpoint::putGroup(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putGroup()", {{"id", id}});
  model::Group group;
  if (!DecodeBodyRecord(logger_, request, writer, "group", kUpdateGroupEnvelope, "group", group)) {
    return;
  }
  // The path decides which group is updated. Decoding fills the group first, so an id in the body
  // is overwritten here: PUT /groups/g1 with id g2 in the body updates g1. Moved above the
  // decoding, the body's id could win.
  group.id = id;
  if (!ValidGroup(logger_, user_grpc_server_, writer, group)) return;
  user::v1::UpdateGroupRequest update;
  *update.mutable_group() = model::ToPB(group);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateGroupResponse> updated =
      user_grpc_server_.UpdateGroup(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("group", AnsweredGroup(updated->group()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
