#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"

#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/redis/client.h"

namespace vornal::agentgrpcserver::testing {

std::int64_t OutboxSubscribers(redis::Client& redis, const std::string& agent_id) {
  const std::string channel = TunnelOutboxChannel(agent_id);
  const absl::StatusOr<redis::Reply> reply = redis.Do({"PUBSUB", "NUMSUB", channel});
  if (!reply.ok() || reply->elements().size() != 2) return -1;
  return reply->elements()[1].integer();
}

bool WaitForOutboxSubscribers(redis::Client& redis, const std::string& agent_id, std::int64_t n,
                              absl::Duration timeout) {
  const absl::Time deadline = absl::Now() + timeout;
  for (;;) {
    if (OutboxSubscribers(redis, agent_id) >= n) return true;
    if (absl::Now() >= deadline) return false;
    absl::SleepFor(absl::Milliseconds(10));
  }
}

}  // namespace vornal::agentgrpcserver::testing
