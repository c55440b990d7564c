#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_STREAMS_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_STREAMS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "cmd/api/agentgrpcserver/pool_batches.h"

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::agentgrpcserver {

// The texts a replaced stream ends with: Aborted, the code of a call that lost to a concurrent
// one, which an agent answers by reconnecting after its back-off (and so takes its agent id
// back only if it is the one that should hold it).
inline constexpr char kTunnelReplaced[] = "Replaced by a newer tunnel of this agent";
inline constexpr char kConfigStreamReplaced[] =
    "Replaced by a newer configuration stream of this agent";

// The long-lived streams of this process by agent id: at most one tunnel and one
// configuration stream per agent id, the newest, and the open tunnels of each user (a cap of
// the table in internal/budget/budgets.h, with no reserve: the tunnels' streams share the
// handler places by the fair share all the same). An agent id that any number of streams
// announced would have each of them subscribed to its outbox and polling its device; one agent
// holds one of each. The tunnels of other processes that share the Redis learn of a newer one
// from its notice on the agent's outbox channel, which this registry publishes for it, in
// batches on the worker pool, so that an announcement never waits for Redis.
//
// Thread-safety: every method may be called from any thread. A claim's `replaced` runs under
// the registry's lock and must not block nor call back into it.
class AgentStreams {
 public:
  enum class Kind { kTunnel, kConfig };
  using Replaced = std::function<void()>;

  // REQUIRES: max_tunnels_per_user > 0; `redis` (null: no notices) and `pool` outlive it.
  AgentStreams(size_t max_tunnels_per_user, redis::Client* redis, sched::WorkerPool& pool);
  AgentStreams(const AgentStreams&) = delete;
  AgentStreams& operator=(const AgentStreams&) = delete;

  // Counts an open tunnel of `user_id`; ResourceExhausted when the user holds the bound
  // already (the tunnel is then not counted).
  absl::Status OpenTunnel(const std::string& user_id);
  // REQUIRES: OpenTunnel(user_id) succeeded.
  void CloseTunnel(const std::string& user_id);

  // Makes the caller the holder of `agent_id`'s stream of `kind`: the previous holder's
  // `replaced` runs first. Answers the claim's id (never 0).
  std::uint64_t Claim(Kind kind, const std::string& agent_id, Replaced replaced);
  // Gives up claim `id`, unless a newer claim took its place already. Once this returns the
  // claim's `replaced` is not running and never runs.
  void Release(Kind kind, const std::string& agent_id, std::uint64_t id);

  // Publishes `message` on `channel` soon; a failure is logged.
  void Notify(std::string channel, std::string message);

  // The holders of agent ids (tests).
  size_t claims() const;

 private:
  struct Holder {
    std::uint64_t id;
    Replaced replaced;
  };
  using Key = std::pair<Kind, std::string>;

  struct Notice {
    std::string channel;
    std::string message;
  };
  void Publish(std::vector<Notice>& batch);

  const size_t max_tunnels_per_user_;
  redis::Client* const redis_;
  mutable absl::Mutex mu_;
  std::uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  absl::flat_hash_map<Key, Holder> holders_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<std::string, size_t> tunnels_of_user_ ABSL_GUARDED_BY(mu_);
  // Last: its end waits for the batch in progress.
  PoolBatches<Notice> notices_;
};

// Counts a tunnel of a user for as long as it lives.
class OpenTunnelCount {
 public:
  OpenTunnelCount(AgentStreams& streams, std::string user_id)
      : streams_(streams), user_id_(std::move(user_id)) {}
  ~OpenTunnelCount() {
    if (counted_) streams_.CloseTunnel(user_id_);
  }
  OpenTunnelCount(const OpenTunnelCount&) = delete;
  OpenTunnelCount& operator=(const OpenTunnelCount&) = delete;

  absl::Status Open() {
    absl::Status opened = streams_.OpenTunnel(user_id_);
    counted_ = opened.ok();
    return opened;
  }

 private:
  AgentStreams& streams_;
  const std::string user_id_;
  bool counted_ = false;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_AGENT_STREAMS_H_
