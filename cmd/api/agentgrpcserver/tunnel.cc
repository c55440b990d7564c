/*
 * Serves one agent tunnel call from start to end: it checks for Redis, counts the tunnel against
 * its user, then hands the stream and the server's shared helpers to a session on this call's
 * stack.
 */
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/agent_streams.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/agentgrpcserver/tunnel_session.h"

namespace vornal::agentgrpcserver {

absl::Status AgentGrpcServer::Tunnel(agent::v1::Agent_TunnelServer& stream) {
  // Must precede the session setup, which dereferences this pointer; a null stream pool, by
  // contrast, falls back to the worker pool.
  if (deps_.redis == nullptr) return absl::InternalError("No Redis client for the agent tunnel");
  // Counted before anything is held for it: past the user's bound the tunnel is refused at once.
  OpenTunnelCount counted(*agent_streams_, CurrentUserID(stream.Context()));
  if (absl::Status opened = counted.Open(); !opened.ok()) return opened;
  // Declared after `counted`, so the session is destroyed before the count object on return.
  TunnelSession session(
      TunnelSessionDeps{
          .server = *this,
          .redis = *deps_.redis,
          .renewals = online_renewer_,
          .replies = *reply_relay_,
          .ids = tunnel_ids_,
          .timers = deps_.timers,
          .send_pool = deps_.stream_pool != nullptr ? *deps_.stream_pool : deps_.worker_pool,
          .tick_pool = liveness_pool(),
          .heartbeat_secs = deps_.device_online_heartbeat_secs,
          .logger = logger_,
          .streams = agent_streams_.get(),
          .held_bytes = &budget::HeldBytes::Process(),
      },
      stream);
  // The session's result becomes the call's status: an agent that half-closes, for example, gets
  // Unknown "EOF".
  return session.Run();
}

}  // namespace vornal::agentgrpcserver
