/*
 * Answers an agent's check with its device's configuration id and the actions not yet handed to
 * it. The device is found by agent id, and the caller's right to act for it is settled before
 * anything else is read. The answer is built first; then the agent's online state is renewed and
 * the actions are marked sent. Once the caller is admitted, a failing step is logged and the agent
 * still gets an answer.
 */
#include <vector>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/agent_action_filter.h"
#include "cmd/api/storage/dao/agent_actions_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/model/agent_action.h"
#include "cmd/api/storage/model/device.h"

namespace vornal::agentgrpcserver {

absl::StatusOr<agent::v1::CheckResponse> AgentGrpcServer::Check(
    grpc::CallContext& ctx, const agent::v1::CheckRequest& request) {
  logger_.Trace("Check()", {{"agent", request.agent_id()}});
  const absl::StatusOr<model::Device> device = deps_.devices.FindByAgentID(request.agent_id());
  if (!device.ok()) {
    logger_.Error("Failed looking up device by agent id", {{"error", device.status()}});
    return AsUnknown(device.status());
  }
  if (absl::Status allowed = CheckMayActForDevice(CurrentUserID(ctx), *device); !allowed.ok()) {
    return allowed;
  }

  agent::v1::CheckResponse response;
  response.set_config_id(device->config_id);
  dao::AgentActionFilter unsent;
  unsent.device_id = device->id;
  unsent.sent = false;
  absl::StatusOr<std::vector<model::AgentAction>> actions =
      deps_.agent_actions.FindAllWhere(unsent);
  if (!actions.ok()) {
    logger_.Error("Failed looking up unsent agent actions", {{"error", actions.status()}});
    // An empty list stands in for the failed one, so that the loops below can dereference it and
    // the agent still learns its configuration id.
    actions = std::vector<model::AgentAction>();
  }
  // Only what the agent needs to run an action; its progress is the agent's own report.
  for (const model::AgentAction& action : *actions) {
    agent::v1::AgentAction* out = response.add_actions();
    out->set_id(action.id);
    out->set_action_id(action.action_id);
    out->set_action_verb(action.action_verb);
    for (const auto& [key, value] : action.metadata) (*out->mutable_metadata())[key] = value;
  }

  const absl::Status renewed = deps_.state.RenewAgentIsOnline("", request.agent_id());
  if (!renewed.ok()) {
    logger_.Error("Failed recording agent is active",
                  {{"error", renewed}, {"agent", request.agent_id()}});
  }
  // Each action is handed out once, in the answer of the check that marked it; one whose
  // marking failed goes out again next time.
  for (model::AgentAction& action : *actions) {
    // The answer already holds its own copies, so changing the action here does not reach the
    // agent.
    action.sent = true;
    if (absl::Status saved = deps_.agent_actions.Update(action); !saved.ok()) {
      logger_.Error("Failed saving updated agent action", {{"error", saved}});
    }
  }
  return response;
}

}  // namespace vornal::agentgrpcserver
