/*
 * Serves the REST routes that list, create, read, update and delete chassis by translating between
 * HTTP requests and the user gRPC service. Create and update run in a fixed order: decode the
 * body, validate and convert it, then call the service; a failing step ends the handler, so the
 * service gets no chassis that failed validation here. Every handler passes on a call context
 * built from the HTTP request, and a failed service status becomes the error answer. Records that
 * a change touched are answered along with the chassis itself.
 */
#include "cmd/api/storage/model/chassis.h"

#include <string>
#include <vector>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/model/chassis_pb.h"
#include "cmd/api/storage/model/chassis_type_pb.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/facility_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/jsonapi/errors_to_grpc_error.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateChassisEnvelope[] = "CreateChassisRequestType";
constexpr char kUpdateChassisEnvelope[] = "UpdateChassisRequestType";

// The list filter from "filter[<field>]" parameters; creator, identifiers, owner group and
// tags are never set from a request.
user::v1::ChassisFilter parseChassisFilter(const http::QueryValues& query) {
  // A parameter that yields no value leaves its field unset: with filter[name]=rack1 alone, the
  // service gets a filter with just the name.
  user::v1::ChassisFilter filter;
  if (auto v = FilterValue(query, "assetTag")) filter.set_asset_tag(*v);
  if (auto v = FilterValue(query, "chassisType")) filter.set_chassis_type_id(*v);
  if (auto v = FilterValue(query, "facility")) filter.set_facility_id(*v);
  if (auto v = FilterValue(query, "name")) filter.set_name(*v);
  if (auto v = FilterValue(query, "ownerTeam")) filter.set_owner_team_id(*v);
  if (auto v = FilterValue(query, "ownerUser")) filter.set_owner_user_id(*v);
  if (auto v = FilterValue(query, "parent")) filter.set_parent_chassis_id(*v);
  // An empty value is kept for this parameter, so "filter[type]=" still sets the type field
  // instead of leaving it out.
  if (auto v = FilterValue(query, "type", /*keep_empty=*/true)) {
    redfish::v1::ChassisType type = redfish::v1::CT_Blade;
    // The value is an enum name without its prefix: "Blade" is looked up as CT_Blade. A name that
    // the enum lacks does not fail the request; it filters by CT_Blade too.
    if (!redfish::v1::ChassisType_Parse("CT_" + *v, &type)) type = redfish::v1::CT_Blade;
    filter.set_type(type);
  }
  return filter;
}

// Validates and converts a decoded chassis; answers and returns false on failure.
bool ValidatedChassisMessage(const log::Logger& logger, const usergrpcserver::UserGrpcServer& users,
                             http::ResponseWriter& writer, model::Chassis& chassis,
                             user::v1::Chassis& message) {
  usergrpcserver::ValidationResult findings = users.ValidateChassis(chassis);
  // An error status means that the check itself could not be carried out, hence an internal error.
  // The findings may be read only past this point, as a failed StatusOr holds no value.
  if (!findings.ok()) {
    logger.Error("Failure validating chassis", {{"error", findings.status()}});
    SendInternalServerError(logger, writer);
    return false;
  }
  // Findings are problems in what the client sent, so they go back in the answer; the debug log
  // gets them condensed into one gRPC message.
  if (!findings->empty()) {
    logger.Debug(
        "ChassisID validation failed",
        {{"validationErrs", std::string(jsonapi::ErrorsToGrpcError(*findings).message())}});
    SendErrors(logger, writer, *findings);
    return false;
  }
  // The chassis has passed validation by now, so a conversion failure is answered as an internal
  // error and not as bad input.
  absl::StatusOr<user::v1::Chassis> converted = model::ToPB(chassis);
  if (!converted.ok()) {
    logger.Error("Failure serializing chassis", {{"error", converted.status()}});
    SendInternalServerError(logger, writer);
    return false;
  }
  // The out parameter is written only here, after both steps succeeded; on false its content is
  // what the caller passed in.
  message = *std::move(converted);
  return true;
}

// The answered chassis; a failed conversion is dropped and what converted is answered.
model::Chassis ChassisFromPB(const user::v1::Chassis& message) {
  // Used for the answers to create and update, when the service has already made the change: an
  // error answer here would tell the client that a completed write had failed.
  model::Chassis chassis;
  (void)model::FromPB(message, chassis);
  return chassis;
}

}  // namespace

// Two paths serve five operations, told apart by HTTP method. The handlers read the identifier
// back with PathVar("id"), so the name in braces has to stay the same in both places.
void RestEndpoint::registerChassisRoutes(http::Router& v1) {
  v1.Handle("/chasses", bind(&RestEndpoint::getChasses)).Methods({"GET"});
  v1.Handle("/chasses", bind(&RestEndpoint::postChassis)).Methods({"POST"});
  v1.Handle("/chasses/{id}", bind(&RestEndpoint::deleteChassis)).Methods({"DELETE"});
  v1.Handle("/chasses/{id}", bind(&RestEndpoint::getChassis)).Methods({"GET"});
  v1.Handle("/chasses/{id}", bind(&RestEndpoint::putChassis)).Methods({"PUT"});
}

void RestEndpoint::getChasses(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getChasses()", {{"query", QueryText(request)}});
  user::v1::FindChassesRequest find;
  *find.mutable_filter() = parseChassisFilter(request.Query());
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindChassesResponse> found =
      user_grpc_server_.FindChasses(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("chasses", model::ChassesFromPB(found->chasses()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postChassis(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postChassis()");
  model::Chassis chassis;
  if (!DecodeBodyRecord(logger_, request, writer, "chassis", kCreateChassisEnvelope, "chassis",
                        chassis)) {
    return;
  }
  user::v1::CreateChassisRequest create;
  // The converted chassis is written straight into the request message, so what was validated is
  // what the call below sends.
  if (!ValidatedChassisMessage(logger_, user_grpc_server_, writer, chassis,
                               *create.mutable_chassis())) {
    return;
  }
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateChassisResponse> created =
      user_grpc_server_.CreateChassis(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("chassis", ChassisFromPB(created->chassis()));
  answer.ListIfAny("devices", model::DevicesFromPB(created->changed_devices()));
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteChassis(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteChassis()", {{"id", id}});
  user::v1::DeleteChassisRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteChassisResponse> deleted =
      user_grpc_server_.DeleteChassis(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // A 204 has no body, so it is answered only when all three lists are empty. A single changed
  // device is enough to get the envelope instead, with the other two lists empty.
  if (deleted->changed_devices().empty() && deleted->changed_facilities().empty() &&
      deleted->changed_chasses().empty()) {
    writer.WriteHeader(204);
    return;
  }
  // Once anything changed, all three lists are answered so that a client updates each kind.
  Envelope answer;
  answer.List("devices", model::DevicesFromPB(deleted->changed_devices()));
  answer.List("facilities", model::FacilitiesFromPB(deleted->changed_facilities()));
  answer.List("chasses", model::ChassesFromPB(deleted->changed_chasses()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::getChassis(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getChassis()", {{"id", id}});
  user::v1::FindChassisRequest find;
  find.set_id(id);
  // Requests the related records, from which the four lists below the chassis are filled.
  find.set_include_related(true);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindChassisResponse> found =
      user_grpc_server_.FindChassis(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  model::Chassis chassis;
  // A stored chassis that does not convert fails the whole read, unlike in the create and update
  // answers: nothing was changed here, so an error misleads nobody about a write.
  if (absl::Status converted = model::FromPB(found->chassis(), chassis); !converted.ok()) {
    return RespondWithOwnError(writer, converted);
  }
  // A reference into the response, valid as long as "found" lives and is not reassigned.
  const user::v1::FindChassisResponse::Related& related = found->related();
  Envelope answer;
  answer.Record("chassis", chassis);
  answer.ListIfAny("devices", model::DevicesFromPB(related.devices()));
  answer.ListIfAny("chasses", model::ChassesFromPB(related.chasses()));
  answer.ListIfAny("chassisTypes", model::ChassisTypesFromPB(related.chassis_types()));
  answer.ListIfAny("facilities", model::FacilitiesFromPB(related.facilities()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::putChassis(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putChassis()", {{"id", id}});
  model::Chassis chassis;
  if (!DecodeBodyRecord(logger_, request, writer, "chassis", kUpdateChassisEnvelope, "chassis",
                        chassis)) {
    return;
  }
  // The path decides which chassis is updated: PUT /chasses/7 with the id 9 in its body updates 7.
  // This must come after decoding, which fills the record, and before validation and conversion,
  // which both work on this object.
  chassis.id = id;
  user::v1::UpdateChassisRequest update;
  if (!ValidatedChassisMessage(logger_, user_grpc_server_, writer, chassis,
                               *update.mutable_chassis())) {
    return;
  }
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateChassisResponse> updated =
      user_grpc_server_.UpdateChassis(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("chassis", ChassisFromPB(updated->chassis()));
  answer.ListIfAny("devices", model::DevicesFromPB(updated->changed_devices()));
  answer.ListIfAny("facilities", model::FacilitiesFromPB(updated->changed_facilities()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
