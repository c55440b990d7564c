/*
 * Serves devices over REST: list, create, read, replace and delete, with the routes for these and
 * for the merge patch. A handler turns the request into a message for the user service, calls it
 * under a context made from the request, and wraps the returned records in an envelope or answers
 * the service's error. Create and replace share one path before that call: decode the body,
 * validate the record, convert it to a message. A step that fails there has already written the
 * answer, so the handler just returns. Per-request data stays in locals, and the handlers are
 * const.
 */
#include <string>
#include <vector>

#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/model/chassis_pb.h"
#include "cmd/api/storage/model/chassis_type_pb.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/facility_pb.h"
#include "cmd/api/storage/model/plan_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kCreateDeviceEnvelope[] = "CreateDeviceRequestType";
constexpr char kUpdateDeviceEnvelope[] = "UpdateDeviceRequestType";

// Every caller but the administrator lists only the devices it created, not those it reads
// through a team or group. No filter by type, fan profile, group, tag or identifiers.
user::v1::DeviceFilter parseDeviceFilter(const http::Request& request) {
  dao::DeviceFilter filter;
  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  if (caller != nullptr && *caller != app::kAdminUserID) filter.created_by_user_id = *caller;
  const http::QueryValues& query = request.Query();
  // Query names differ from the fields they fill: "chassis" sets `chassis_id`, "ownerTeam" sets
  // `owner_team_id` and "ownerUser" sets `owner_user_id`. Renaming a field must leave the query
  // name as clients send it.
  filter.asset_tag = FilterValue(query, "assetTag");
  filter.chassis_id = FilterValue(query, "chassis");
  filter.mac_addr = FilterValue(query, "macAddr");
  filter.name = FilterValue(query, "name");
  filter.owner_team_id = FilterValue(query, "ownerTeam");
  filter.owner_user_id = FilterValue(query, "ownerUser");
  filter.serial_number = FilterValue(query, "serialNumber");
  return dao::ToPB(filter);
}

// Validates and converts a decoded device; answers and returns false on failure.
bool ValidatedDeviceMessage(const log::Logger& logger, const usergrpcserver::UserGrpcServer& users,
                            http::ResponseWriter& writer, model::Device& device, bool post_new,
                            user::v1::Device& message) {
  // Validation works on the model record, so it runs before the conversion. On false the answer is
  // already written, and writing another would spoil it.
  if (!PassesValidation(logger, writer, users.ValidateDevice(device, post_new),
                        "Failure validating device", "Device validation failed")) {
    return false;
  }
  absl::StatusOr<user::v1::Device> converted = model::ToPB(device);
  if (!converted.ok()) {
    logger.Error("Failure serializing device", {{"error", converted.status()}});
    SendInternalServerError(logger, writer);
    return false;
  }
  // `message` is assigned on success only; after a false return the caller must not send the
  // request that holds it.
  message = *std::move(converted);
  return true;
}

// The answered device; what converted is answered when the OEM text does not parse.
model::Device AnsweredDevice(const user::v1::Device& message) {
  model::Device device;
  (void)model::FromPB(message, device);
  return device;
}

}  // namespace

// Several handlers share "/devices/{id}" and are told apart by method. The PATCH route also asks
// for the merge-patch content type, so a patch sent as plain JSON does not match it.
void RestEndpoint::registerDeviceRoutes(http::Router& v1) {
  v1.Handle("/devices", bind(&RestEndpoint::getDevices)).Methods({"GET"});
  v1.Handle("/devices", bind(&RestEndpoint::postDevice)).Methods({"POST"});
  v1.Handle("/devices/{id}", bind(&RestEndpoint::deleteDevice)).Methods({"DELETE"});
  v1.Handle("/devices/{id}", bind(&RestEndpoint::getDevice)).Methods({"GET"});
  v1.Handle("/devices/{id}", bind(&RestEndpoint::mergePatchJsonDevice))
      .Methods({"PATCH"})
      .Header("Content-Type", "application/merge-patch+json");
  v1.Handle("/devices/{id}", bind(&RestEndpoint::putDevice)).Methods({"PUT"});
}

// The filter built from the caller and the query travels in the request, so the service does the
// selecting and nothing is filtered here afterwards.
void RestEndpoint::getDevices(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getDevices()", {{"query", QueryText(request)}});
  user::v1::FindDevicesRequest find;
  *find.mutable_filter() = parseDeviceFilter(request);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindDevicesResponse> found =
      user_grpc_server_.FindDevices(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("devices", model::DevicesFromPB(found->devices()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Creates a device from the body and answers 201 with the record the service returned, not the one
// received, so values set by the service reach the client.
void RestEndpoint::postDevice(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postDevice()");
  model::Device device;
  if (!DecodeBodyRecord(logger_, request, writer, "device", kCreateDeviceEnvelope, "device",
                        device)) {
    return;
  }
  user::v1::CreateDeviceRequest create;
  // The message is built directly inside the create request. The flag selects the validation rules
  // for a new device; putDevice passes false.
  if (!ValidatedDeviceMessage(logger_, user_grpc_server_, writer, device, /*post_new=*/true,
                              *create.mutable_device())) {
    return;
  }
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateDeviceResponse> created =
      user_grpc_server_.CreateDevice(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("device", AnsweredDevice(created->device()));
  SendEnvelope(logger_, writer, 201, answer);
}

// Success has no record to show, so it answers 204 with no body and no envelope.
void RestEndpoint::deleteDevice(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteDevice()", {{"id", id}});
  user::v1::DeleteDeviceRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteDeviceResponse> deleted =
      user_grpc_server_.DeleteDevice(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  writer.WriteHeader(204);
}

// Answers one device together with records related to it, which spares the client further requests
// for its chassis, plans or facility.
void RestEndpoint::getDevice(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getDevice()", {{"id", id}});
  user::v1::FindDeviceRequest find;
  find.set_id(id);
  // Asks the service for the related records; the lists added to the envelope below are read from
  // them.
  find.set_include_related(true);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindDeviceResponse> found =
      user_grpc_server_.FindDevice(ctx.get(), find);
  if (!found.ok()) return RespondWithError(writer, found.status());
  model::Device device;
  // Stricter than the write handlers: a device that does not convert fully is answered as an error
  // here. After a create or update the change has already been made, so AnsweredDevice shows what
  // did convert.
  if (absl::Status converted = model::FromPB(found->device(), device); !converted.ok()) {
    return RespondWithOwnError(writer, converted);
  }
  // A reference into `found`, which has to stay alive and unmoved until the lists are built.
  const user::v1::FindDeviceResponse::Related& related = found->related();
  Envelope answer;
  answer.Record("device", device);
  answer.ListIfAny("chasses", model::ChassesFromPB(related.chasses()));
  answer.ListIfAny("chassisTypes", model::ChassisTypesFromPB(related.chassis_types()));
  // A plan whose metadata does not parse costs the side-load, not the device.
  absl::StatusOr<std::vector<model::Plan>> plans = model::PlansFromPB(related.plans());
  if (plans.ok()) {
    answer.ListIfAny("plans", *plans);
  } else {
    logger_.Error("Failed decoding sideloaded plans", {{"error", plans.status()}});
  }
  answer.ListIfAny("facilities", model::FacilitiesFromPB(related.facilities()));
  SendEnvelope(logger_, writer, 0, answer);
}

// Replaces a device with the record in the body. Unlike the merge patch, it does not load the
// stored device first, so fields left out of the body are not filled in from it here.
void RestEndpoint::putDevice(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putDevice()", {{"id", id}});
  model::Device device;
  if (!DecodeBodyRecord(logger_, request, writer, "device", kUpdateDeviceEnvelope, "device",
                        device)) {
    return;
  }
  // The path decides which device is updated: a PUT to "/devices/7" whose body says id "9" updates
  // "7". It is set before validation, so the record checked is the record sent.
  device.id = id;
  user::v1::UpdateDeviceRequest update;
  if (!ValidatedDeviceMessage(logger_, user_grpc_server_, writer, device, /*post_new=*/false,
                              *update.mutable_device())) {
    return;
  }
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateDeviceResponse> updated =
      user_grpc_server_.UpdateDevice(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("device", AnsweredDevice(updated->device()));
  // An update can change chassis records as well; they are sent along so that a client can refresh
  // its copies.
  answer.ListIfAny("chasses", model::ChassesFromPB(updated->changed_chasses()));
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
