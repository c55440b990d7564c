#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "cmd/api/storage/model/device.h"

namespace vornal::agentgrpcserver {

absl::StatusOr<agent::v1::AckResponse> AgentGrpcServer::StoreMetrics(
    grpc::CallContext& ctx, const agent::v1::StoreMetricsRequest& request) {
  logger_.Trace("StoreMetrics()");
  std::vector<agent::v1::MetricFamily> families(request.metric_families().begin(),
                                                request.metric_families().end());
  absl::StatusOr<model::Device> device = labelMetricsOf(request.agent_id(), families);
  if (!device.ok()) {
    logger_.Error("Failed labeling metrics", {{"error", device.status()}});
    return device.status();
  }
  if (absl::Status allowed = CheckMayActForDevice(CurrentUserID(ctx), *device); !allowed.ok()) {
    return allowed;
  }
  if (deps_.metrics == nullptr) return absl::UnavailableError("No metrics store is configured");
  if (absl::Status stored = deps_.metrics->CreateMultiple(ctx, families); !stored.ok()) {
    // Past the caller's share of the intake: the agent is told so, and may send again later.
    if (absl::IsResourceExhausted(stored)) return stored;
    const std::string message = absl::StrCat("Failed storing metrics: ", stored.message());
    logger_.Error(message);
    return absl::InternalError(message);
  }
  logger_.WithField("agent", request.agent_id())
      .Debugf("Stored %d metrics", request.metric_families_size());
  return agent::v1::AckResponse();
}

}  // namespace vornal::agentgrpcserver
