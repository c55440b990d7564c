/*
 * Answers a configuration by its id, after checking that the caller may act for the device that
 * carries the configuration's agent.
 */
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device.h"

namespace vornal::agentgrpcserver {

absl::StatusOr<agent::v1::Config> AgentGrpcServer::GetConfig(
    grpc::CallContext& ctx, const agent::v1::GetConfigRequest& request) {
  logger_.Trace("GetConfig()", {{"req", RequestText(request)}});
  const absl::StatusOr<model::Config> config = deps_.configs.FindByID(request.id());
  if (!config.ok()) {
    logger_.Error("Failed loading config", {{"error", config.status()}});
    // Only a missing record keeps its code; any other store error, such as Unavailable, reaches
    // the caller as Internal with the same message.
    if (dao::IsErrNotFound(config.status())) {
      return absl::NotFoundError(config.status().message());
    }
    return absl::InternalError(config.status().message());
  }

  // A configuration whose agent no device carries (any more) is nobody's to refuse.
  const absl::StatusOr<model::Device> device = deps_.devices.FindByAgentID(config->agent_id);
  if (device.ok()) {
    if (absl::Status allowed = CheckMayActForDevice(CurrentUserID(ctx), *device); !allowed.ok()) {
      return allowed;
    }
  } else if (!dao::IsErrNotFound(device.status())) {
    return absl::InternalError(device.status().message());
  }

  // Converted last, so a refused caller never learns of a conversion error.
  absl::StatusOr<agent::v1::Config> converted = configToPB(*config);
  if (!converted.ok()) return AsUnknown(converted.status());
  return converted;
}

}  // namespace vornal::agentgrpcserver
