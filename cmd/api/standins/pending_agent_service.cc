#include "cmd/api/standins/pending_agent_service.h"

#include <string>

#include "cmd/api/standins/not_implemented.h"
#include "pkg/log/log.h"

namespace vornal::app {
namespace agent_v1 = agent::v1;

absl::StatusOr<agent_v1::CheckResponse> PendingAgentService::Check(grpc::CallContext&,
                                                                   const agent_v1::CheckRequest&) {
  return NotImplemented("Check");
}
absl::StatusOr<agent_v1::Config> PendingAgentService::GetConfig(grpc::CallContext&,
                                                                const agent_v1::GetConfigRequest&) {
  return NotImplemented("GetConfig");
}
absl::Status PendingAgentService::GetConfigStream(const agent_v1::CheckRequest&,
                                                  agent_v1::Agent_GetConfigStreamServer&) {
  return NotImplemented("GetConfigStream");
}
absl::StatusOr<agent_v1::GetFileContentsResponse> PendingAgentService::GetFileContents(
    grpc::CallContext&, const agent_v1::GetFileContentsRequest&) {
  return NotImplemented("GetFileContents");
}
absl::StatusOr<agent_v1::GetFileInfoResponse> PendingAgentService::GetFileInfo(
    grpc::CallContext&, const agent_v1::GetFileInfoRequest&) {
  return NotImplemented("GetFileInfo");
}
absl::StatusOr<agent_v1::AckResponse> PendingAgentService::Noop(grpc::CallContext&,
                                                                const agent_v1::NoopRequest&) {
  return NotImplemented("Noop");
}
absl::StatusOr<agent_v1::StartupResponse> PendingAgentService::Startup(
    grpc::CallContext&, const agent_v1::StartupRequest&) {
  return NotImplemented("Startup");
}
absl::StatusOr<agent_v1::AckResponse> PendingAgentService::StoreMetrics(
    grpc::CallContext&, const agent_v1::StoreMetricsRequest&) {
  return NotImplemented("StoreMetrics");
}
absl::StatusOr<agent_v1::StoreRedfishComputerSystemResponse>
PendingAgentService::StoreRedfishComputerSystem(
    grpc::CallContext&, const agent_v1::StoreRedfishComputerSystemRequest&) {
  return NotImplemented("StoreRedfishComputerSystem");
}
absl::Status PendingAgentService::Tunnel(agent_v1::Agent_TunnelServer&) {
  return NotImplemented("Tunnel");
}
absl::StatusOr<agent_v1::AckResponse> PendingAgentService::UpdateAgentAction(
    grpc::CallContext&, const agent_v1::UpdateAgentActionRequest&) {
  return NotImplemented("UpdateAgentAction");
}

void PendingAgentService::Shutdown() {
  log::Trace("Shutdown()", {{"component", "AgentGrpcServer"}});
}

}  // namespace vornal::app
