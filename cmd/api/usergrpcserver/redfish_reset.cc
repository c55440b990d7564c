// The Redfish reset of a system: sent to the node's own agent, or for power off and on to the
// agent of another online node of its cluster blade, which switches the node by its station.

#include "cmd/api/usergrpcserver/redfish_reset.h"

#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/str_format.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/bitscope/bitscope.h"
#include "pkg/util/status_macros.h"

namespace vornal::usergrpcserver {

absl::Status DirectResetAnswer(const absl::Status& sent) {
  if (sent.ok() || agentgrpcserver::IsNoAgentResponse(sent)) return absl::OkStatus();
  // The code alone cannot tell the agent's Canceled from one raised on this side, so the origin is
  // tested as well. The agent's Canceled becomes OK; a Canceled from the relay falls through and
  // is returned as it came.
  if (agentgrpcserver::IsAgentStatus(sent) && sent.code() == absl::StatusCode::kCancelled) {
    return absl::OkStatus();
  }
  return sent;
}

// The device is looked up for this caller before anything is sent, so a failed lookup ends the
// call with no agent contacted. The response has no content: the OK status alone tells that the
// reset went through.
absl::StatusOr<user::v1::RedfishResetSystemResponse> UserGrpcServer::RedfishResetSystem(
    grpc::CallContext& ctx, const user::v1::RedfishResetSystemRequest& request) {
  LogEntry(logger_, "RedfishResetSystem", request);
  ASSIGN_OR_RETURN(const std::string caller, Caller(ctx));
  ASSIGN_OR_RETURN(const model::Device device,
                   FindWritableDevice(caller, request.id(), "Failed looking up device"));
  // Power off and on belong to the blade's control plane; every other number, unknown ones
  // included, goes to the node as it came.
  const int reset_type = request.reset_type();
  if (reset_type == redfish::v1::RT_ForceOff || reset_type == redfish::v1::RT_On) {
    RETURN_IF_ERROR(sendRedfishResetSystemViaNeighboringNode(ctx, request, device));
  } else {
    RETURN_IF_ERROR(sendRedfishResetSystemDirectlyToNode(ctx, request, device));
  }
  return user::v1::RedfishResetSystemResponse();
}

// Sends the reset number alone, without the OEM data that the neighbour path adds. The reply must
// be passed but is not read: DirectResetAnswer judges the status only.
absl::Status UserGrpcServer::sendRedfishResetSystemDirectlyToNode(
    grpc::CallContext&, const user::v1::RedfishResetSystemRequest& request,
    const model::Device& device) const {
  // The relay answers an empty agent id as if the agent stayed silent, which counts as done
  // here: a reset that reached nobody must not be.
  if (device.agent_id.empty()) return absl::UnavailableError("This system has no agent");
  agent::v1::TunnelServerToAgent envelope;
  envelope.mutable_redfish_reset_request()->set_reset_type(request.reset_type());
  agent::v1::TunnelAgentToServer reply;
  const absl::Status sent = c_.agent_grpc_server.TunnelSendRecv(device.agent_id, envelope, reply);
  absl::Status answer = DirectResetAnswer(sent);
  // The judged answer is tested, not the raw status, so silence and the agent's own Canceled leave
  // no warning.
  if (!answer.ok()) logger_.Warn("Failed sending reset request", {{"error", sent}});
  return answer;
}

// Asks the agents of the chassis's other devices one after another, in the order of device_ids,
// until one succeeds. The checks that need only the device record come first, so a device without
// chassis or station is refused before any lookup. Silence is no success here, unlike on the
// direct path: the agent asked is not on the node being switched, so a missing reply proves
// nothing and the walk goes on.
absl::Status UserGrpcServer::sendRedfishResetSystemViaNeighboringNode(
    grpc::CallContext&, const user::v1::RedfishResetSystemRequest& request,
    const model::Device& device) const {
  if (device.chassis_id.empty()) {
    return absl::UnavailableError(
        "This system cannot have its power managed because it is not a part of a control plane");
  }
  // The value has to be known as an object before "station" is looked for in it. Only the presence
  // of that key is tested, not its content.
  const auto vendor = device.oem.find(bitscope::kBladeVendorOemKey);
  if (vendor == device.oem.end() || !vendor->second.is_object() ||
      !vendor->second.contains("station")) {
    return absl::UnavailableError(
        "This system cannot have its power managed because it has no known station identifier "
        "on a control plane");
  }
  absl::StatusOr<model::Chassis> chassis = c_.chasses_dao.FindByID(device.chassis_id);
  if (!chassis.ok()) {
    logger_.Error("Failed looking up chassis",
                  {{"error", chassis.status()}, {"device", device.id}});
    // Whatever code the lookup failed with, a chassis that was not found included, the caller gets
    // Internal with the original text.
    return absl::InternalError(chassis.status().message());
  }
  // One snapshot for the whole walk: a neighbour that goes away meanwhile times out.
  absl::StatusOr<std::vector<std::string>> online = c_.state_dao.GetOnlineAgentIDs();
  if (!online.ok())
    return InternalAnswer(logger_, "Failed looking up online agents", online.status());
  // A set, because each neighbour in the walk is tested against it.
  const absl::flat_hash_set<std::string> online_agents(online->begin(), online->end());
  absl::StatusOr<std::string> oem_json = model::FreeFormMapToJson(device.oem);
  if (!oem_json.ok()) {
    logger_.Error("Failed marshalling device OEM info",
                  {{"error", oem_json.status()}, {"device", device.id}});
    return absl::InternalError(oem_json.status().message());
  }

  // Built once and sent unchanged to each neighbour. The OEM data is that of the device to be
  // switched, not of the neighbour that receives it.
  agent::v1::TunnelServerToAgent envelope;
  agent::v1::RedfishResetRequest& reset = *envelope.mutable_redfish_reset_request();
  reset.set_reset_type(request.reset_type());
  reset.set_oem_json(*oem_json);
  // Stays empty until an asked neighbour fails, which keeps "nobody could be asked" apart from
  // "those asked all failed" after the loop.
  std::optional<absl::Status> last_error;
  for (const std::string& id : chassis->device_ids) {
    if (id == device.id) continue;
    absl::StatusOr<model::Device> neighbour = c_.devices_dao.FindByID(id);
    if (!neighbour.ok()) {
      // A failed lookup ends the walk at once, and its answer takes the place of an error
      // remembered from an earlier neighbour.
      return InternalAnswer(logger_, "Failed looking up device", neighbour.status());
    }
    // A neighbour skipped here is not a failure and leaves last_error as it is.
    if (neighbour->agent_id.empty() || !online_agents.contains(neighbour->agent_id)) continue;
    agent::v1::TunnelAgentToServer reply;
    absl::Status sent = c_.agent_grpc_server.TunnelSendRecv(neighbour->agent_id, envelope, reply);
    if (sent.ok()) return absl::OkStatus();
    logger_.Warn(absl::StrFormat("Device %s failed to handle power request on behalf of device %s",
                                 neighbour->id, device.id),
                 {{"error", sent}});
    last_error = std::move(sent);
  }
  // With one neighbour offline, a second answering FailedPrecondition and a third silent, the
  // caller gets the third's status; the second's is only in the log.
  if (last_error.has_value()) return *last_error;
  return absl::UnavailableError(
      "No neighboring node on a control plane was available to perform this request");
}

}  // namespace vornal::usergrpcserver
