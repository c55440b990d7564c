// Requests to an agent from any process: published on the agent's outbox channel, which only
// the process holding the agent's tunnel forwards, and answered through the reply key that
// the tunnel writes.

#include <algorithm>
#include <chrono>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/sched/condition.h"

namespace vornal::agentgrpcserver {
namespace agent_v1 = agent::v1;

std::string TunnelOutboxChannel(std::string_view agent_id) {
  return "a:tunnelOutbox:" + std::string(agent_id);
}

std::string TunnelReplyKey(std::string_view agent_id, std::uint64_t id) {
  return "a:tunnelInbox:" + std::string(agent_id) + ":" + std::to_string(id);
}

namespace {

// How much longer than its wait a reply key's mark lives: time for the reply that comes at the
// end of the wait to be written over it, and a bound on a mark whose waiter is gone.
constexpr absl::Duration kAwaitedMargin = absl::Seconds(1);

}  // namespace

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
  // Timed on the monotonic clock: a step of the wall clock must neither cut the wait short nor
  // stretch it.
  const absl::Duration wait = absl::Seconds(deps_.device_online_heartbeat_secs);
  const std::chrono::steady_clock::time_point deadline =
      std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(wait);
  const std::string key = TunnelReplyKey(agent_id, request.id());
  // Marked before the request goes out: the reply may come back before the publish returns.
  const std::string mark_ms = absl::StrCat(absl::ToInt64Milliseconds(wait + kAwaitedMargin));
  if (absl::StatusOr<redis::Reply> marked =
          deps_.redis->Do({"SET", key, kTunnelReplyAwaited, "NX", "PX", mark_ms});
      !marked.ok()) {
    return absl::UnknownError(marked.status().message());
  }
  if (absl::StatusOr<int64_t> published =
          deps_.redis->Publish(TunnelOutboxChannel(agent_id), *json);
      !published.ok()) {
    (void)deps_.redis->Del(key);
    return absl::UnknownError(published.status().message());
  }
  absl::Status got = tunnelGetResponse(key, deadline, reply);
  // Given up: the mark goes, so a late reply is not stored.
  if (IsNoAgentResponse(got)) (void)deps_.redis->Del(key);
  return got;
}

absl::Status AgentGrpcServer::tunnelGetResponse(const std::string& key,
                                                std::chrono::steady_clock::time_point deadline,
                                                agent_v1::TunnelAgentToServer& reply) const {
  logger_.Tracef("tunnelGetResponse(%s)", key);
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (Clock::now() >= deadline) return NoAgentResponse();
    absl::StatusOr<std::optional<std::string>> stored = deps_.redis->Get(key);
    if (!stored.ok()) {
      logger_.Error("Failed checking Redis for agent response", {{"error", stored.status()}});
      return absl::UnknownError(stored.status().message());
    }
    if (stored->has_value() && **stored != kTunnelReplyAwaited) {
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
    sched::PauseFor(deps_.timers,
                    std::min<Clock::duration>(absl::ToChronoNanoseconds(kTunnelReplyPollPeriod),
                                              deadline - Clock::now()));
  }
}

}  // namespace vornal::agentgrpcserver
