#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_TUNNEL_SUPPORT_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_TUNNEL_SUPPORT_H_

// Readiness checks for tests that reach agents through the tunnel relay.
//
// A tunnel subscribes to its agent's outbox after it sent the two Redfish requests, so an
// agent that has received them may not be reachable yet: a request published in between is
// lost, as any message published while nobody listens. Tests wait for the subscriber first.

#include <cstdint>
#include <string>

#include "absl/time/time.h"

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::agentgrpcserver::testing {

// The number of subscribers of the agent's outbox channel (PUBSUB NUMSUB), -1 on failure.
std::int64_t OutboxSubscribers(redis::Client& redis, const std::string& agent_id);

// Waits until the agent's outbox has at least `n` subscribers; false on time-out.
bool WaitForOutboxSubscribers(redis::Client& redis, const std::string& agent_id, std::int64_t n = 1,
                              absl::Duration timeout = absl::Seconds(10));

// Marks the agent's reply key for message `id` as awaited for `ttl`, as a waiting caller does
// before its request goes out, so that the tunnel stores the reply; false on failure.
bool AwaitReply(redis::Client& redis, const std::string& agent_id, std::uint64_t id,
                absl::Duration ttl = absl::Seconds(10));

}  // namespace vornal::agentgrpcserver::testing

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_TESTING_TUNNEL_SUPPORT_H_
