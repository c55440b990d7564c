// Requests to an agent from any process: published on the agent's outbox channel, which only
// the process holding the agent's tunnel forwards, and answered through the reply key that
// the tunnel writes.

#include <algorithm>
#include <chrono>
#include <string>

#include "absl/time/time.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/net/condition.h"

namespace vornal::agentgrpcserver {
namespace agent_v1 = agent::v1;

std::string TunnelOutboxChannel(std::string_view agent_id) {
  return "a:tunnelOutbox:" + std::string(agent_id);
}

std::string TunnelReplyKey(std::string_view agent_id, std::uint64_t id) {
  return "a:tunnelInbox:" + std::string(agent_id) + ":" + std::to_string(id);
}

absl::Status AgentGrpcServer::TunnelSendRecv(const std::string& agent_id,
                                             agent_v1::TunnelServerToAgent& request,
                                             agent_v1::TunnelAgentToServer& reply) const {
  logger_.Trace("TunnelSendRecv()");
  // Nobody can hold a tunnel of an empty agent id: answer at once what the wait would give.
  if (agent_id.empty()) return NoAgentResponse();
  if (deps_.redis == nullptr) return absl::InternalError("No Redis client for tunnel requests");
  request.set_id(tunnel_ids_.Next());
  absl::StatusOr<std::string> json = agent_v1::TunnelEnvelopeToJson(request);
  if (!json.ok()) {
    logger_.Error("Failed marshalling server-to-agent tunnel message to json",
                  {{"error", json.status()}});
    return absl::UnknownError(json.status().message());
  }
  if (absl::StatusOr<int64_t> published =
          deps_.redis->Publish(TunnelOutboxChannel(agent_id), *json);
      !published.ok()) {
    return absl::UnknownError(published.status().message());
  }
  return tunnelGetResponse(agent_id, request.id(), reply);
}

absl::Status AgentGrpcServer::tunnelGetResponse(const std::string& agent_id, std::uint64_t id,
                                                agent_v1::TunnelAgentToServer& reply) const {
  logger_.Tracef("tunnelGetResponse(%s, %d)", agent_id, id);
  const std::string key = TunnelReplyKey(agent_id, id);
  // Timed on the monotonic clock: a step of the wall clock must neither cut the wait short nor
  // stretch it.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(deps_.device_online_heartbeat_secs);
  for (;;) {
    if (Clock::now() >= deadline) return NoAgentResponse();
    absl::StatusOr<std::optional<std::string>> stored = deps_.redis->Get(key);
    if (!stored.ok()) {
      logger_.Error("Failed checking Redis for agent response", {{"error", stored.status()}});
      return absl::UnknownError(stored.status().message());
    }
    if (stored->has_value()) {
      absl::StatusOr<agent_v1::TunnelAgentToServer> decoded =
          agent_v1::TunnelAgentToServerFromJson(**stored);
      if (!decoded.ok()) {
        logger_.Error("Failed unmarshalling agent response from JSON",
                      {{"error", decoded.status()}});
        return absl::UnknownError(decoded.status().message());
      }
      reply = *std::move(decoded);
      if (reply.has_error()) return AgentStatus(reply.error());
      return absl::OkStatus();
    }
    // On a handler's fiber the wait parks it: a call waiting for a silent agent holds no
    // thread.
    net::PauseFor(deps_.timers,
                  std::min<Clock::duration>(absl::ToChronoNanoseconds(kTunnelReplyPollPeriod),
                                            deadline - Clock::now()));
  }
}

}  // namespace vornal::agentgrpcserver
