#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "cmd/api/agentgrpcserver/pool_batches.h"

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::agentgrpcserver {

// The agent replies of every tunnel of the process, written to their reply keys together: a
// tunnel's receive loop queues the SET and goes back to its stream instead of waiting for a
// Redis round trip of its own. One short run on the worker pool, alive only while replies are
// queued, writes everything queued in one pipeline (at most kMaxBatch SETs each), then
// whatever came meanwhile, and tells each reply's `done` how its write went. So the ping
// answers of thousands of tunnels take one pool thread, one connection and one round trip per
// batch instead of a blocked stream thread, a pooled connection and a round trip each.
//
// A batch is one exchange: when it fails, every reply in it is told the failure (a transport
// failure, or an error reply of one of its SETs, which Redis gives for all of them alike:
// out of memory, a read-only replica).
//
// Thread-safety: Store may be called from any thread; `done` runs on a pool thread, one call
// at a time, and must not block. The destructor waits for the run in progress.
// REQUIRES: the client and the pool outlive the relay.
class ReplyRelay {
 public:
  using Done = absl::AnyInvocable<void(const absl::Status&) &&>;

  static constexpr size_t kMaxBatch = 512;

  ReplyRelay(redis::Client& redis, net::WorkerPool& pool);
  ~ReplyRelay();
  ReplyRelay(const ReplyRelay&) = delete;
  ReplyRelay& operator=(const ReplyRelay&) = delete;

  // Queues SET key value EX ttl; never blocks on Redis. REQUIRES: ttl > 0.
  void Store(std::string key, std::string value, absl::Duration ttl, Done done);

  // Pipelines written so far (tests).
  std::int64_t batches() const { return batches_written_.load(); }
  // Returns once nothing is queued or being written (tests).
  void WaitIdleForTest() { batches_.WaitIdle(); }

 private:
  struct Entry {
    std::string key;
    std::string value;
    absl::Duration ttl;
    Done done;
  };

  // One batch in one pipeline; on the pool.
  void Write(std::vector<Entry>& batch);

  redis::Client& redis_;
  std::atomic<std::int64_t> batches_written_{0};
  // Last: its end waits for the batch in progress, which uses the rest.
  PoolBatches<Entry> batches_;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_
