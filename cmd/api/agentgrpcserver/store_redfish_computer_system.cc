#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/device.h"

namespace vornal::agentgrpcserver {

absl::StatusOr<agent::v1::StoreRedfishComputerSystemResponse>
AgentGrpcServer::StoreRedfishComputerSystem(
    grpc::CallContext& ctx, const agent::v1::StoreRedfishComputerSystemRequest& request) {
  logger_.Trace("StoreRedfishComputerSystem()");
  // An agent id that no device carries has nobody to refuse it; the intake answers it. Any
  // other failed lookup stops here: the intake's own read could succeed and write a device
  // that the check never saw.
  if (absl::StatusOr<model::Device> device = deps_.devices.FindByAgentID(request.agent_id());
      device.ok()) {
    if (absl::Status allowed = CheckMayActForDevice(CurrentUserID(ctx), *device); !allowed.ok()) {
      return allowed;
    }
  } else if (!dao::IsErrNotFound(device.status())) {
    logger_.Error("Failed looking up device by agent id", {{"error", device.status()}});
    return absl::InternalError(device.status().message());
  }
  const absl::Status handled = handleLatestRedfishComputerSystem(
      request.agent_id(), request.has_computer_system() ? &request.computer_system() : nullptr);
  if (!handled.ok()) {
    logger_.Error("Failied handling latest Redfish ComputerSystem record", {{"error", handled}});
    return AsUnknown(handled);
  }
  return agent::v1::StoreRedfishComputerSystemResponse();
}

}  // namespace vornal::agentgrpcserver
