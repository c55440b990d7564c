/*
 * Answers an agent's start-up call: the caller's device is found or created first, its
 * configuration id goes into the response, and its agent is then marked online.
 */
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/model/device.h"

namespace vornal::agentgrpcserver {

absl::StatusOr<agent::v1::StartupResponse> AgentGrpcServer::Startup(
    grpc::CallContext& ctx, const agent::v1::StartupRequest& request) {
  logger_.Trace("Startup()", {{"req", RequestText(request)}});
  absl::StatusOr<model::Device> device = FindOrCreateDeviceOnStartup(CurrentUserID(ctx), request);
  if (!device.ok()) return device.status();

  agent::v1::StartupResponse response;
  response.set_config_id(device->config_id);
  const absl::Status renewed = deps_.state.RenewAgentIsOnline("", device->agent_id);
  // The device is already settled here, so a failed renewal is logged and the agent still gets its
  // response.
  if (!renewed.ok()) {
    logger_.Error("Failed recording agent is active",
                  {{"error", renewed}, {"agent", device->agent_id}});
  }
  return response;
}

}  // namespace vornal::agentgrpcserver
