/*
 * Talks to Redis directly with the tunnel's own channel and key names, so tests can time their
 * requests by what the relay would see.
 */
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/redis/client.h"

namespace vornal::agentgrpcserver::testing {

std::int64_t OutboxSubscribers(redis::Client& redis, const std::string& agent_id) {
  const std::string channel = TunnelOutboxChannel(agent_id);
  const absl::StatusOr<redis::Reply> reply = redis.Do({"PUBSUB", "NUMSUB", channel});
  // NUMSUB answers a flat list of channel and count, so one channel gives two elements with the
  // count second.
  if (!reply.ok() || reply->elements().size() != 2) return -1;
  return reply->elements()[1].integer();
}

bool WaitForOutboxSubscribers(redis::Client& redis, const std::string& agent_id, std::int64_t n,
                              absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    // Checked before the deadline, so even a zero timeout gets one look. A failed query counts as
    // -1, below any `n` from 0 up, and is retried.
    if (OutboxSubscribers(redis, agent_id) >= n) return true;
    if (absl::Now() >= deadline) return false;
    absl::SleepFor(absl::Milliseconds(10));
  }
}

bool AwaitReply(redis::Client& redis, const std::string& agent_id, std::uint64_t id,
                absl::Duration ttl) {
  const std::string key = TunnelReplyKey(agent_id, id);
  const std::string ms = absl::StrCat(absl::ToInt64Milliseconds(ttl));
  // NX leaves an existing value in place, and PX drops the mark after `ttl`: 10 seconds is sent as
  // "10000".
  const absl::StatusOr<redis::Reply> marked =
      redis.Do({"SET", key, kTunnelReplyAwaited, "NX", "PX", ms});
  return marked.ok() && !marked->is_error();
}

}  // namespace vornal::agentgrpcserver::testing
