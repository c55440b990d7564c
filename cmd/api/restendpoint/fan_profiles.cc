#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/fan_profile_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateFanProfileEnvelope[] = "createFanProfileRequestType";
constexpr char kPutFanProfileEnvelope[] = "putFanProfileRequestType";

model::FanProfile AnsweredFanProfile(const user::v1::FanProfile& message) {
  model::FanProfile fan_profile;
  model::FromPB(message, fan_profile);
  return fan_profile;
}

}  // namespace

void RestEndpoint::registerFanProfileRoutes(http::Router& v1) {
  v1.Handle("/fanProfiles", bind(&RestEndpoint::getFanProfiles)).Methods({"GET"});
  v1.Handle("/fanProfiles", bind(&RestEndpoint::postFanProfile)).Methods({"POST"});
  v1.Handle("/fanProfiles/{id}", bind(&RestEndpoint::deleteFanProfile)).Methods({"DELETE"});
  v1.Handle("/fanProfiles/{id}", bind(&RestEndpoint::getFanProfile)).Methods({"GET"});
  v1.Handle("/fanProfiles/{id}", bind(&RestEndpoint::putFanProfile)).Methods({"PUT"});
}

void RestEndpoint::getFanProfiles(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getFanProfiles()", {{"query", QueryText(request)}});
  user::v1::FindFanProfilesRequest find;
  find.mutable_filter();
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindFanProfilesResponse> found =
      user_grpc_server_.FindFanProfiles(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("fanProfiles", model::FanProfilesFromPB(found->fan_profiles()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postFanProfile(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postFanProfile()");
  model::FanProfile fan_profile;
  if (!DecodeBodyRecord(logger_, request, writer, "fanProfile", kCreateFanProfileEnvelope,
                        "fanProfile", fan_profile)) {
    return;
  }
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidateFanProfile(fan_profile),
                        "Failure validating fanProfile", "FanProfile validation failed")) {
    return;
  }
  user::v1::CreateFanProfileRequest create;
  *create.mutable_fan_profile() = model::ToPB(fan_profile);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateFanProfileResponse> created =
      user_grpc_server_.CreateFanProfile(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("fanProfile", AnsweredFanProfile(created->fan_profile()));
  SendEnvelope(logger_, writer, 201, answer);
}

// The devices that used the profile are reconfigured by the service; the answer is empty.
void RestEndpoint::deleteFanProfile(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteFanProfile()", {{"id", id}});
  user::v1::DeleteFanProfileRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteFanProfileResponse> deleted =
      user_grpc_server_.DeleteFanProfile(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  writer.WriteHeader(204);
}

void RestEndpoint::getFanProfile(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getFanProfile()", {{"id", id}});
  user::v1::FindFanProfileRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindFanProfileResponse> found =
      user_grpc_server_.FindFanProfile(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("fanProfile", AnsweredFanProfile(found->fan_profile()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Answered 201, as clients of this route expect.
void RestEndpoint::putFanProfile(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putFanProfile()", {{"id", id}});
  model::FanProfile fan_profile;
  if (!DecodeBodyRecord(logger_, request, writer, "fanProfile", kPutFanProfileEnvelope,
                        "fanProfile", fan_profile)) {
    return;
  }
  fan_profile.id = id;
  if (!PassesValidation(logger_, writer, user_grpc_server_.ValidateFanProfile(fan_profile),
                        "Failure validating fanProfile", "")) {
    return;
  }
  user::v1::UpdateFanProfileRequest update;
  *update.mutable_fan_profile() = model::ToPB(fan_profile);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateFanProfileResponse> updated =
      user_grpc_server_.UpdateFanProfile(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("fanProfile", AnsweredFanProfile(updated->fan_profile()));
  SendEnvelope(logger_, writer, 201, answer);
}

}  // namespace vornal::restendpoint
