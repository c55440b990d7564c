#include "cmd/api/agentgrpcserver/agent_grpc_server.h"

#include "cmd/api/agentgrpcserver/agent_identity.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/model/device.h"
#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace agent_v1 = agent::v1;
namespace {

// The answer of the operations that later work builds.
absl::Status NotBuiltYet(const char* method) {
  return absl::UnimplementedError(std::string("method ") + method + " not implemented");
}

}  // namespace

AgentGrpcServer::AgentGrpcServer(const AgentGrpcServerDeps& deps)
    : deps_(deps),
      own_tunnel_ids_(deps.tunnel_ids == nullptr ? std::make_unique<TunnelIds>() : nullptr),
      tunnel_ids_(deps.tunnel_ids == nullptr ? *own_tunnel_ids_ : *deps.tunnel_ids),
      logger_(log::WithField("component", "AgentGrpcServer")) {}

AgentGrpcServer::~AgentGrpcServer() = default;

std::unique_ptr<AgentGrpcServer> NewAgentGrpcServer(const AgentGrpcServerDeps& deps) {
  return std::make_unique<AgentGrpcServer>(deps);
}

absl::Status AgentGrpcServer::CheckMayActForDevice(const std::string& user_id,
                                                   const model::Device& device) const {
  return agentgrpcserver::CheckMayActForDevice(deps_.groups, deps_.teams, user_id, device);
}

absl::Status AgentGrpcServer::Tunnel(agent_v1::Agent_TunnelServer&) {
  return NotBuiltYet("Tunnel");
}

}  // namespace vornal::agentgrpcserver
