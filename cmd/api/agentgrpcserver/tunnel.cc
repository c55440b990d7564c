#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/tunnel_session.h"

namespace vornal::agentgrpcserver {

absl::Status AgentGrpcServer::Tunnel(agent::v1::Agent_TunnelServer& stream) {
  if (deps_.redis == nullptr) return absl::InternalError("No Redis client for the agent tunnel");
  TunnelSession session(
      TunnelSessionDeps{
          .server = *this,
          .redis = *deps_.redis,
          .renewals = online_renewer_,
          .replies = *reply_relay_,
          .ids = tunnel_ids_,
          .timers = deps_.timers,
          .send_pool = deps_.stream_pool != nullptr ? *deps_.stream_pool : deps_.worker_pool,
          .heartbeat_secs = deps_.device_online_heartbeat_secs,
          .logger = logger_,
          .held_bytes = &net::HeldBytes::Process(),
      },
      stream);
  return session.Run();
}

}  // namespace vornal::agentgrpcserver
