#include "cmd/api/agentgrpcserver/agent_grpc_server.h"

#include <algorithm>

#include "cmd/api/agentgrpcserver/agent_identity.h"
#include "cmd/api/agentgrpcserver/agent_streams.h"
#include "cmd/api/agentgrpcserver/config_poll_hub.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/model/device.h"
#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace {

// One second and two nanoseconds between the configuration streams' looks at their devices.
const absl::Duration kConfigPollPeriod = absl::Seconds(1) + absl::Nanoseconds(2);

}  // namespace

AgentGrpcServer::AgentGrpcServer(const AgentGrpcServerDeps& deps)
    : deps_(deps),
      own_tunnel_ids_(deps.tunnel_ids == nullptr ? std::make_unique<TunnelIds>() : nullptr),
      tunnel_ids_(deps.tunnel_ids == nullptr ? *own_tunnel_ids_ : *deps.tunnel_ids),
      logger_(log::WithField("component", "AgentGrpcServer")),
      config_polls_(std::make_unique<ConfigPollHub>(deps.redis, deps.timers, liveness_pool(),
                                                    kConfigPollPeriod)),
      agent_streams_(std::make_unique<AgentStreams>(std::max<size_t>(1, deps.max_tunnels_per_user),
                                                    deps.redis, deps.worker_pool)),
      reply_relay_(deps.redis == nullptr
                       ? nullptr
                       : std::make_unique<ReplyRelay>(*deps.redis, liveness_pool())),
      online_renewer_(deps.state, liveness_pool()) {}

AgentGrpcServer::~AgentGrpcServer() = default;

std::unique_ptr<AgentGrpcServer> NewAgentGrpcServer(const AgentGrpcServerDeps& deps) {
  return std::make_unique<AgentGrpcServer>(deps);
}

absl::Status AgentGrpcServer::CheckMayActForDevice(const std::string& user_id,
                                                   const model::Device& device) const {
  return agentgrpcserver::CheckMayActForDevice(deps_.groups, deps_.teams, user_id, device);
}

}  // namespace vornal::agentgrpcserver
