#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_IDS_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_IDS_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace vornal::agentgrpcserver {

// The names that tunnel traffic crosses Redis under, literal names for any agent id (":", "*"
// and "?" included): the channel a request to the agent is published on, which the process
// holding its tunnel forwards, and the key the tunnel stores the agent's reply to message `id`
// under, for one heartbeat period.
std::string TunnelOutboxChannel(std::string_view agent_id);
std::string TunnelReplyKey(std::string_view agent_id, std::uint64_t id);

// What a caller that will wait for a reply writes at its reply key (SET NX, for its wait and a
// margin) before its request goes out. A tunnel stores a reply only over this mark (SET XX):
// a reply nobody waits for, from any agent, takes no room in Redis. A stored reply is the JSON
// of an envelope, an object, so it never reads as the mark.
inline constexpr std::string_view kTunnelReplyAwaited = "awaited";

// How often a waiting request reads its reply key.
inline constexpr absl::Duration kTunnelReplyPollPeriod = absl::Milliseconds(200);

// The message ids of one process's tunnel traffic: every tunnel's pings and Redfish requests
// and every TunnelSendRecv. A reply key names only the agent and the id, so ids must not
// repeat across the processes that share a Redis: bits 40-63 hold a prefix drawn once per
// process (never 0), bits 0-39 a counter that starts at 1 and wraps within 40 bits, skipping 0.
//
// Thread-safety: Next() may be called from any thread at once.
class TunnelIds {
 public:
  static constexpr int kCounterBits = 40;
  static constexpr std::uint64_t kCounterMask = (std::uint64_t{1} << kCounterBits) - 1;
  static constexpr std::uint32_t kPrefixMask = (std::uint32_t{1} << 24) - 1;

  // A prefix from the operating system's CSPRNG.
  TunnelIds();
  // The given prefix (its low 24 bits; 0 becomes 1), for tests that must know the next id.
  explicit TunnelIds(std::uint32_t prefix);

  std::uint64_t Next();
  // The id Next() gives next, without taking it.
  std::uint64_t Peek() const;
  std::uint32_t prefix() const { return prefix_; }

 private:
  std::uint64_t Compose(std::uint64_t count) const;

  const std::uint32_t prefix_;
  std::atomic<std::uint64_t> counter_{0};
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_IDS_H_
