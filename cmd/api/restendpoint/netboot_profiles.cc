/*
 * Serves the REST routes that list, create, read, replace and delete netboot profiles. Each
 * handler turns its HTTP request into a request message for user_grpc_server_, calls it within a
 * context made from the HTTP request, and turns the result into a JSON envelope, or an error
 * status into an error answer. The two writing handlers first decode the body into a model record
 * and validate it, and convert it to a message only after both steps pass. The handlers are const
 * and keep nothing between requests.
 */
#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/storage/model/netboot_profile_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateNetbootProfileEnvelope[] = "createNetbootProfileRequestType";
constexpr char kPutNetbootProfileEnvelope[] = "putNetbootProfileRequestType";

// Lets the handlers convert within one expression, as FromPB fills an output argument. The answers
// are built from the message the server returned, not from the record the client sent, so they
// show the profile as the server reports it.
model::NetbootProfile AnsweredNetbootProfile(const user::v1::NetbootProfile& message) {
  model::NetbootProfile record;
  model::FromPB(message, record);
  return record;
}

}  // namespace

// The name in "{id}" has to match the one the handlers pass to PathVar. Handlers that share a path
// are told apart by their method alone.
void RestEndpoint::registerNetbootProfileRoutes(http::Router& v1) {
  v1.Handle("/netbootProfiles", bind(&RestEndpoint::getNetbootProfiles)).Methods({"GET"});
  v1.Handle("/netbootProfiles", bind(&RestEndpoint::postNetbootProfile)).Methods({"POST"});
  v1.Handle("/netbootProfiles/{id}", bind(&RestEndpoint::deleteNetbootProfile)).Methods({"DELETE"});
  v1.Handle("/netbootProfiles/{id}", bind(&RestEndpoint::getNetbootProfile)).Methods({"GET"});
  v1.Handle("/netbootProfiles/{id}", bind(&RestEndpoint::putNetbootProfile)).Methods({"PUT"});
}

// Reads no parameter: every netboot profile the caller may read.
void RestEndpoint::getNetbootProfiles(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getNetbootProfiles()", {{"query", QueryText(request)}});
  user::v1::FindNetbootProfilesRequest find;
  // Called for its effect: in protobuf, taking the mutable submessage marks it as present. The
  // server thus receives a filter without conditions rather than no filter.
  find.mutable_filter();
  // Declared as a local so that it outlives the call that uses ctx.get().
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindNetbootProfilesResponse> found =
      user_grpc_server_.FindNetbootProfiles(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("netbootProfiles", model::NetbootProfilesFromPB(found->netboot_profiles()));
  SendEnvelope(logger_, writer, 0, answer);
}

// The order is decode, validate, create. When either of the first two steps returns false the
// handler just leaves: the helper was given the writer, and a second answer must not follow.
void RestEndpoint::postNetbootProfile(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postNetbootProfile()");
  model::NetbootProfile record;
  if (!DecodeBodyRecord(logger_, request, writer, "netbootProfile", kCreateNetbootProfileEnvelope,
                        "netboot profile", record)) {
    return;
  }
  // Validation takes the model record, not the message, so it stands before ToPB and before
  // anything is sent to be created.
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidateNetbootProfile(record),
                        "Failure validating netboot profile",
                        "Netboot profile validation failed")) {
    return;
  }
  user::v1::CreateNetbootProfileRequest create;
  *create.mutable_netboot_profile() = model::ToPB(record);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateNetbootProfileResponse> created =
      user_grpc_server_.CreateNetbootProfile(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("netbootProfile", AnsweredNetbootProfile(created->netboot_profile()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteNetbootProfile(http::Request& request,
                                        http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteNetbootProfile()", {{"id", id}});
  user::v1::DeleteNetbootProfileRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteNetbootProfileResponse> deleted =
      user_grpc_server_.DeleteNetbootProfile(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // A 204 answer has no body, so no envelope is built, and the deleted profile is not sent back.
  writer.WriteHeader(204);
}

void RestEndpoint::getNetbootProfile(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getNetbootProfile()", {{"id", id}});
  user::v1::FindNetbootProfileRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindNetbootProfileResponse> found =
      user_grpc_server_.FindNetbootProfile(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("netbootProfile", AnsweredNetbootProfile(found->netboot_profile()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Answered 201, as clients of this route expect.
void RestEndpoint::putNetbootProfile(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putNetbootProfile()", {{"id", id}});
  model::NetbootProfile record;
  if (!DecodeBodyRecord(logger_, request, writer, "netbootProfile", kPutNetbootProfileEnvelope,
                        "netboot profile", record)) {
    return;
  }
  // The path decides which profile is written: a PUT to /netbootProfiles/a whose body carries the
  // id "b" updates "a". This has to come after decoding, which fills the record, and before
  // validation and ToPB, so that both see the final id.
  record.id = id;
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidateNetbootProfile(record),
                        "Failure validating netboot profile", "")) {
    return;
  }
  // Carries the whole record and no list of changed fields, so what the body left out goes along
  // as the record holds it after decoding.
  user::v1::UpdateNetbootProfileRequest update;
  *update.mutable_netboot_profile() = model::ToPB(record);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateNetbootProfileResponse> updated =
      user_grpc_server_.UpdateNetbootProfile(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("netbootProfile", AnsweredNetbootProfile(updated->netboot_profile()));
  SendEnvelope(logger_, writer, 201, answer);
}

}  // namespace vornal::restendpoint
