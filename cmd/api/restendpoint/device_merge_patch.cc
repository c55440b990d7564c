// A device updated by a JSON merge patch (RFC 7386) over its JSON form.

#include <string>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/record_json.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/json/reader.h"

namespace vornal::restendpoint {
namespace {

// Logs `text` with the error and answers the internal-error document.
void FailPatch(const log::Logger& logger, http::ResponseWriter& writer, const char* text,
               const absl::Status& error) {
  logger.Error(text, {{"error", error}});
  SendInternalServerError(logger, writer);
}

// The JSON form of the stored device as a value to patch. Read as a stored value: the device's
// object adds a level to OEM data that was accepted at the bound of outside input.
absl::StatusOr<nlohmann::json> DeviceDocument(const user::v1::Device& message) {
  model::Device device;
  if (absl::Status converted = model::FromPB(message, device); !converted.ok()) return converted;
  absl::StatusOr<std::string> text = model::ToJson(device);
  if (!text.ok()) return text.status();
  return json::ParseStored(*text);
}

// Applies `patch_text` to `document` by RFC 7386. Only an object patches member by member;
// an array replaces the whole document (which then fails to read as a device); anything else
// is refused.
absl::Status ApplyMergePatch(std::string_view patch_text, nlohmann::json& document) {
  absl::StatusOr<nlohmann::json> patch = json::Parse(patch_text);
  if (!patch.ok()) return patch.status();
  if (patch->is_array()) {
    document = *std::move(patch);
    return absl::OkStatus();
  }
  if (!patch->is_object()) {
    return absl::InvalidArgumentError(std::string("merge patch must be an object, not ") +
                                      json::KindName(*patch));
  }
  document.merge_patch(*patch);
  return absl::OkStatus();
}

}  // namespace

void RestEndpoint::mergePatchJsonDevice(http::Request& request,
                                        http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("mergePatchJsonDevice()", {{"id", id}});
  absl::StatusOr<std::string> patch = request.ReadAllBody(kMaxJsonBodyBytes);
  if (!patch.ok()) {
    logger_.Error("Failed reading merge patch", {{"error", patch.status()}});
    if (absl::IsResourceExhausted(patch.status())) {
      SendRequestTooLargeError(logger_, writer, kMaxJsonBodyBytes);
    } else {
      SendBadRequestError(logger_, writer, std::string(patch.status().message()));
    }
    return;
  }

  RequestCallContext ctx(request);
  user::v1::FindDeviceRequest find;
  find.set_id(id);
  absl::StatusOr<user::v1::FindDeviceResponse> found =
      user_grpc_server_.FindDevice(ctx.get(), find);
  if (!found.ok()) {
    if (absl::IsNotFound(found.status())) return SendNotFoundError(logger_, writer);
    logger_.Error("Failed finding device", {{"error", found.status()}});
    return RespondWithError(writer, found.status());
  }

  absl::StatusOr<nlohmann::json> document = DeviceDocument(found->device());
  if (!document.ok()) {
    return FailPatch(logger_, writer, "Failed marshalling existing device", document.status());
  }
  if (absl::Status applied = ApplyMergePatch(*patch, *document); !applied.ok()) {
    return FailPatch(logger_, writer, "Failed applying patch to existing device", applied);
  }
  model::Device device;
  if (absl::Status decoded = model::ReadJson(*document, device); !decoded.ok()) {
    return FailPatch(logger_, writer, "Failed unmarshalling json-patched device", decoded);
  }
  // The path names the device; an "id" in the patch changes nothing.
  device.id = id;
  absl::StatusOr<user::v1::Device> message = model::ToPB(device);
  if (!message.ok()) {
    return FailPatch(logger_, writer, "Failure serializing device", message.status());
  }

  // The user service validates the patched device itself.
  user::v1::UpdateDeviceRequest update;
  *update.mutable_device() = *std::move(message);
  absl::StatusOr<user::v1::UpdateDeviceResponse> updated =
      user_grpc_server_.UpdateDevice(ctx.get(), update);
  if (!updated.ok()) return RespondWithError(writer, updated.status());
  model::Device answered;
  (void)model::FromPB(updated->device(), answered);
  Envelope answer;
  answer.Record("device", answered);
  SendEnvelope(logger_, writer, 200, answer);
}

}  // namespace vornal::restendpoint
