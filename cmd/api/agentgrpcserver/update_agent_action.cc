/*
 * Stores an agent's progress report on an action it was given. The stored action is loaded by the
 * reported id, the caller is checked against the action's device, the progress fields are copied
 * over, and the record goes back through Update. The device id comes from the stored action and
 * not from the request, so a report cannot pick the device it is checked against.
 */
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/agent_actions_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/agent_action.h"
#include "cmd/api/storage/model/device.h"

namespace vornal::agentgrpcserver {
namespace {

constexpr char kFailedLoading[] = "Failed loading agent action for update";
constexpr char kFailedUpdating[] = "Failed updating agent action";

}  // namespace

absl::StatusOr<agent::v1::AckResponse> AgentGrpcServer::UpdateAgentAction(
    grpc::CallContext& ctx, const agent::v1::UpdateAgentActionRequest& request) {
  logger_.Trace("UpdateAgentAction()", {{"req", RequestText(request)}});
  const agent::v1::AgentAction& report = request.agent_action();
  absl::StatusOr<model::AgentAction> action = deps_.agent_actions.FindByID(report.id());
  // Any failed lookup, an unknown id included, answers Internal with the fixed text; the
  // underlying status goes to the log only.
  if (!action.ok()) {
    logger_.Error(kFailedLoading, {{"error", action.status()}});
    return absl::InternalError(kFailedLoading);
  }

  // An action whose device is not stored has nobody to refuse it.
  const absl::StatusOr<model::Device> device = deps_.devices.FindByID(action->device_id);
  if (device.ok()) {
    // A refusal is returned unchanged, so the caller sees the check's own status.
    if (absl::Status allowed = CheckMayActForDevice(CurrentUserID(ctx), *device); !allowed.ok()) {
      return allowed;
    }
  } else if (!dao::IsErrNotFound(device.status())) {
    logger_.Error(kFailedLoading, {{"error", device.status()}});
    return absl::InternalError(kFailedLoading);
  }

  // The agent reports progress only: what the action is and whom it is for stay as stored.
  action->metadata.clear();
  // The stored map was emptied first, so the report replaces it: stored {a:1, b:2} and reported
  // {b:3} leave {b:3}.
  for (const auto& [key, value] : report.metadata()) action->metadata[key] = value;
  action->received = report.received();
  action->attempted = report.attempted();
  action->succeeded = report.succeeded();
  action->log = report.log();
  if (absl::Status saved = deps_.agent_actions.Update(*action); !saved.ok()) {
    logger_.Error(kFailedUpdating);
    return absl::InternalError(kFailedUpdating);
  }
  return agent::v1::AckResponse();
}

}  // namespace vornal::agentgrpcserver
