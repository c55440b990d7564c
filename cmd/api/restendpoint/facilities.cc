#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/model/facility_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/jsonapi/errors_to_grpc_error.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateFacilityEnvelope[] = "CreateFacilityRequestType";
constexpr char kUpdateFacilityEnvelope[] = "UpdateFacilityRequestType";

// A facility list is always the caller's own; owner group is never set from a request.
user::v1::FacilityFilter parseFacilityFilter(const http::Request& request) {
  user::v1::FacilityFilter filter;
  if (const std::string* caller = AuthorizationMiddleware::CurrentUserID(request)) {
    filter.set_created_by_user_id(*caller);
  }
  if (auto v = FilterValue(request.Query(), "ownerTeam")) filter.set_owner_team_id(*v);
  if (auto v = FilterValue(request.Query(), "ownerUser")) filter.set_owner_user_id(*v);
  return filter;
}

bool ValidFacility(const log::Logger& logger, const usergrpcserver::UserGrpcServer& users,
                   http::ResponseWriter& writer, const model::Facility& facility) {
  usergrpcserver::ValidationResult findings = users.ValidateFacility(facility);
  if (!findings.ok()) {
    logger.Error("Failure validating facility", {{"error", findings.status()}});
    SendInternalServerError(logger, writer);
    return false;
  }
  if (!findings->empty()) {
    logger.Debug(
        "Facility validation failed",
        {{"validationErrs", std::string(jsonapi::ErrorsToGrpcError(*findings).message())}});
    SendErrors(logger, writer, *findings);
    return false;
  }
  return true;
}

model::Facility FacilityFromPB(const user::v1::Facility& message) {
  model::Facility facility;
  model::FromPB(message, facility);
  return facility;
}

}  // namespace

void RestEndpoint::registerFacilityRoutes(http::Router& v1) {
  v1.Handle("/facilities", bind(&RestEndpoint::getFacilities)).Methods({"GET"});
  v1.Handle("/facilities", bind(&RestEndpoint::postFacility)).Methods({"POST"});
  v1.Handle("/facilities/{id}", bind(&RestEndpoint::deleteFacility)).Methods({"DELETE"});
  v1.Handle("/facilities/{id}", bind(&RestEndpoint::getFacility)).Methods({"GET"});
  v1.Handle("/facilities/{id}", bind(&RestEndpoint::putFacility)).Methods({"PUT"});
}

void RestEndpoint::getFacilities(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getFacilities()", {{"query", QueryText(request)}});
  user::v1::FindFacilitiesRequest find;
  *find.mutable_filter() = parseFacilityFilter(request);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindFacilitiesResponse> found =
      user_grpc_server_.FindFacilities(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("facilities", model::FacilitiesFromPB(found->facilities()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postFacility(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postFacility()");
  model::Facility facility;
  if (!DecodeBodyRecord(logger_, request, writer, "facility", kCreateFacilityEnvelope, "facility",
                        facility)) {
    return;
  }
  if (!ValidFacility(logger_, user_grpc_server_, writer, facility)) return;
  user::v1::CreateFacilityRequest create;
  *create.mutable_facility() = model::ToPB(facility);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateFacilityResponse> created =
      user_grpc_server_.CreateFacility(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("facility", FacilityFromPB(created->facility()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteFacility(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteFacility()", {{"id", id}});
  user::v1::DeleteFacilityRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteFacilityResponse> deleted =
      user_grpc_server_.DeleteFacility(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  writer.WriteHeader(204);
}

void RestEndpoint::getFacility(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getFacility()", {{"id", id}});
  user::v1::FindFacilityRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindFacilityResponse> found =
      user_grpc_server_.FindFacility(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("facility", FacilityFromPB(found->facility()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::putFacility(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putFacility()", {{"id", id}});
  model::Facility facility;
  if (!DecodeBodyRecord(logger_, request, writer, "facility", kUpdateFacilityEnvelope, "facility",
                        facility)) {
    return;
  }
  facility.id = id;
  if (!ValidFacility(logger_, user_grpc_server_, writer, facility)) return;
  user::v1::UpdateFacilityRequest update;
  *update.mutable_facility() = model::ToPB(facility);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateFacilityResponse> updated =
      user_grpc_server_.UpdateFacility(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("facility", FacilityFromPB(updated->facility()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
