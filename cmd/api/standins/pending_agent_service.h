#ifndef VORNAL_CMD_API_STANDINS_PENDING_AGENT_SERVICE_H_
#define VORNAL_CMD_API_STANDINS_PENDING_AGENT_SERVICE_H_

#include "vornal/agent/v1/agent_service.vornal.h"

namespace vornal::app {

// What the process serves as vornal.agent.v1.Agent until the agent service is built: every
// operation answers Unimplemented.
//
// Thread-safety: stateless; calls may arrive concurrently.
class PendingAgentService : public agent::v1::AgentServer {
 public:
  // Told at shutdown, after the Flight service: there is nothing to stop yet, so it only
  // leaves its trace line.
  void Shutdown();

  absl::StatusOr<agent::v1::CheckResponse> Check(grpc::CallContext& ctx,
                                                 const agent::v1::CheckRequest& request) override;
  absl::StatusOr<agent::v1::Config> GetConfig(grpc::CallContext& ctx,
                                              const agent::v1::GetConfigRequest& request) override;
  absl::Status GetConfigStream(const agent::v1::CheckRequest& request,
                               agent::v1::Agent_GetConfigStreamServer& stream) override;
  absl::StatusOr<agent::v1::GetFileContentsResponse> GetFileContents(
      grpc::CallContext& ctx, const agent::v1::GetFileContentsRequest& request) override;
  absl::StatusOr<agent::v1::GetFileInfoResponse> GetFileInfo(
      grpc::CallContext& ctx, const agent::v1::GetFileInfoRequest& request) override;
  absl::StatusOr<agent::v1::AckResponse> Noop(grpc::CallContext& ctx,
                                              const agent::v1::NoopRequest& request) override;
  absl::StatusOr<agent::v1::StartupResponse> Startup(
      grpc::CallContext& ctx, const agent::v1::StartupRequest& request) override;
  absl::StatusOr<agent::v1::AckResponse> StoreMetrics(
      grpc::CallContext& ctx, const agent::v1::StoreMetricsRequest& request) override;
  absl::StatusOr<agent::v1::StoreRedfishComputerSystemResponse> StoreRedfishComputerSystem(
      grpc::CallContext& ctx, const agent::v1::StoreRedfishComputerSystemRequest& request) override;
  absl::Status Tunnel(agent::v1::Agent_TunnelServer& stream) override;
  absl::StatusOr<agent::v1::AckResponse> UpdateAgentAction(
      grpc::CallContext& ctx, const agent::v1::UpdateAgentActionRequest& request) override;
};

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_STANDINS_PENDING_AGENT_SERVICE_H_
