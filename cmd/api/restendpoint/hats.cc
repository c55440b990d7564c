// HAT writes side-load the device that the HAT is attached to or detached from.

#include <string>
#include <vector>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/restendpoint/validation_answer.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/hat_pb.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"

namespace vornal::restendpoint {
namespace {

// The two names end in different word orders. Each goes to DecodeBodyRecord as it stands, so
// evening them out would change what that call is given.
constexpr char kCreateHatEnvelope[] = "CreateHatTypeRequest";
constexpr char kUpdateHatEnvelope[] = "UpdateHatRequestType";

// True lets the write go on. On false postHat and putHat return at once, relying on
// PassesValidation to have sent the error.
bool ValidHat(const log::Logger& logger, const usergrpcserver::UserGrpcServer& users,
              http::ResponseWriter& writer, const model::Hat& hat) {
  return PassesValidation(logger, writer, users.ValidateHat(hat), "Failure validating hat",
                          "hat validation failed");
}

model::Hat AnsweredHat(const user::v1::Hat& message) {
  model::Hat hat;
  model::FromPB(message, hat);
  return hat;
}

// The changed device as a one-element list; what converted when its OEM text does not parse.
std::vector<model::Device> ChangedDeviceList(const user::v1::Device& message) {
  // The element exists before the conversion, so FromPB fills it in place and the list has one
  // entry whether or not the conversion succeeds. The status is dropped on purpose with the void
  // cast; deleteHat and putHat therefore have no error to handle here.
  std::vector<model::Device> devices(1);
  (void)model::FromPB(message, devices.front());
  return devices;
}

}  // namespace

// Both paths are registered once per method, and "{id}" is what the handlers read back through
// PathVar("id").
void RestEndpoint::registerHatRoutes(http::Router& v1) {
  v1.Handle("/hats", bind(&RestEndpoint::getHats)).Methods({"GET"});
  v1.Handle("/hats", bind(&RestEndpoint::postHat)).Methods({"POST"});
  v1.Handle("/hats/{id}", bind(&RestEndpoint::deleteHat)).Methods({"DELETE"});
  v1.Handle("/hats/{id}", bind(&RestEndpoint::getHat)).Methods({"GET"});
  v1.Handle("/hats/{id}", bind(&RestEndpoint::putHat)).Methods({"PUT"});
}

void RestEndpoint::getHats(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("getHats()", {{"query", QueryText(request)}});
  RequestCallContext ctx(request);
  // The request message is left empty: the query is logged above but does not narrow the list.
  absl::StatusOr<user::v1::FindHatsResponse> found =
      user_grpc_server_.FindHats(ctx.get(), user::v1::FindHatsRequest());
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.List("hats", model::HatsFromPB(found->hats()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::postHat(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postHat()");
  model::Hat hat;
  // Decoding comes first, then validation, then the create call. Either of the first two can end
  // the request, and the service is then never called.
  if (!DecodeBodyRecord(logger_, request, writer, "hat", kCreateHatEnvelope, "hat", hat)) return;
  if (!ValidHat(logger_, user_grpc_server_, writer, hat)) return;
  user::v1::CreateHatRequest create;
  *create.mutable_hat() = model::ToPB(hat);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::CreateHatResponse> created =
      user_grpc_server_.CreateHat(ctx.get(), create);
  if (!created.ok()) return RespondWithError(writer, created.status());
  Envelope answer;
  answer.Record("hat", AnsweredHat(created->hat()));
  // The service sets this field only when it has a device to report; without it the answer carries
  // the "hat" record alone.
  if (created->has_changed_device()) {
    // The HAT is stored: a device that does not convert costs the side-load only.
    model::Device device;
    // Unlike ChangedDeviceList, this path looks at the conversion status. A device that fails is
    // logged and left out, so the answer has no "devices" list instead of one holding a partly
    // filled device.
    if (absl::Status converted = model::FromPB(created->changed_device(), device); converted.ok()) {
      answer.List("devices", std::vector<model::Device>{device});
    } else {
      logger_.Error("Failed deserializing change device for sideload", {{"error", converted}});
    }
  }
  // Reached whether or not the device converted, so the client still gets 201 and the stored HAT.
  SendEnvelope(logger_, writer, 201, answer);
}

void RestEndpoint::deleteHat(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("deleteHat()", {{"id", id}});
  user::v1::DeleteHatRequest del;
  del.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::DeleteHatResponse> deleted = user_grpc_server_.DeleteHat(ctx.get(), del);
  if (!deleted.ok()) return RespondWithError(writer, deleted.status());
  // Two successful answers are possible. With no changed device there is nothing to send, hence
  // 204; with one the status has to be 200, because a 204 answer cannot carry the device list.
  if (!deleted->has_changed_device()) {
    writer.WriteHeader(204);
    return;
  }
  Envelope answer;
  // The answer holds the device only; the deleted HAT is not sent back.
  answer.List("devices", ChangedDeviceList(deleted->changed_device()));
  SendEnvelope(logger_, writer, 200, answer);
}

void RestEndpoint::getHat(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getHat()", {{"id", id}});
  user::v1::FindHatRequest find;
  find.set_id(id);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::FindHatResponse> found = user_grpc_server_.FindHat(ctx.get(), find);
  // Returning here also guards the lines below, which read the response out of the StatusOr and
  // may do so only when it is ok.
  if (!found.ok()) return RespondWithError(writer, found.status());
  Envelope answer;
  answer.Record("hat", AnsweredHat(found->hat()));
  SendEnvelope(logger_, writer, 0, answer);
}

void RestEndpoint::putHat(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("putHat()", {{"id", id}});
  model::Hat hat;
  if (!DecodeBodyRecord(logger_, request, writer, "hat", kUpdateHatEnvelope, "hat", hat)) return;
  // Set after decoding and before validation, so the path's id replaces one in the body and the
  // check sees the final value. PUT /hats/h1 with id h2 in the body updates h1.
  hat.id = id;
  if (!ValidHat(logger_, user_grpc_server_, writer, hat)) return;
  user::v1::UpdateHatRequest update;
  *update.mutable_hat() = model::ToPB(hat);
  RequestCallContext ctx(request);
  absl::StatusOr<user::v1::UpdateHatResponse> updated =
      user_grpc_server_.UpdateHat(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  Envelope answer;
  answer.Record("hat", AnsweredHat(updated->hat()));
  // The device list is added beside the "hat" record in the same envelope, so one answer brings
  // the client up to date on both.
  if (updated->has_changed_device()) {
    answer.List("devices", ChangedDeviceList(updated->changed_device()));
  }
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
