#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "cmd/api/agentgrpcserver/pool_batches.h"
#include "pkg/log/log.h"
#include "pkg/log/logger.h"

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::agentgrpcserver {

// The agent replies of every tunnel of the process, written to their reply keys together: a
// tunnel's receive loop queues the SET and goes back to its stream instead of waiting for a
// Redis round trip of its own. One short run on the worker pool, alive only while replies are
// queued, writes everything queued in pipelines of at most kMaxBatch SETs and kMaxBatchBytes
// (an entry past it alone), each by a deadline set by its bytes, then
// whatever came meanwhile, and tells each reply's `done` how its write went. So the ping
// answers of thousands of tunnels take one pool thread, one connection and one round trip per
// batch instead of a blocked stream thread, a pooled connection and a round trip each.
//
// A reply is written only over a waiter's mark (kTunnelReplyAwaited, SET XX): a reply that no
// caller of any process sharing the Redis waits for is dropped by Redis, counted, and told at
// debug level once a second at most. Its `done` is told success: the agent did nothing wrong.
//
// Each reply is told its own outcome: its SET's reply (an error reply of Redis, such as out of
// memory, fails the entries it was given for), or the transport failure. A connection that
// Redis ends under a pipeline (as it does when it refuses a value's size) is not a failure of
// every entry in it: the entries left unanswered are written again, split until the refused
// one stands alone. A pipeline that finds no connection, or misses its deadline, fails all of
// its entries.
//
// Thread-safety: Store may be called from any thread; `done` runs on a pool thread, one call
// at a time, and must not block. The destructor waits for the run in progress.
// REQUIRES: the client and the pool outlive the relay.
class ReplyRelay {
 public:
  using Done = absl::AnyInvocable<void(const absl::Status&) &&>;

  static constexpr size_t kMaxBatch = 512;
  static constexpr size_t kMaxBatchBytes = size_t{1} << 20;

  ReplyRelay(redis::Client& redis, net::WorkerPool& pool,
             log::Logger logger = log::WithField("component", "ReplyRelay"));
  ~ReplyRelay();
  ReplyRelay(const ReplyRelay&) = delete;
  ReplyRelay& operator=(const ReplyRelay&) = delete;

  // Queues SET key value XX PX ttl; never blocks on Redis. REQUIRES: ttl > 0.
  void Store(std::string key, std::string value, absl::Duration ttl, Done done);

  // Replies dropped so far because nobody waited for them.
  std::int64_t unawaited() const { return unawaited_.load(); }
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

  // One batch, in pipelines bounded in bytes; on the pool.
  void Write(std::vector<Entry>& batch);
  // One pipeline of `part`, and the retries of its unanswered entries.
  void WritePart(std::span<Entry* const> part);
  // Counts a reply that found no mark; logs the count once a period. On the batch's run.
  void Unawaited();

  redis::Client& redis_;
  const log::Logger logger_;
  std::atomic<std::int64_t> unawaited_{0};
  // Of the batch's run, one at a time.
  std::int64_t unawaited_logged_ = 0;
  absl::Time unawaited_logged_at_ = absl::InfinitePast();
  std::atomic<std::int64_t> batches_written_{0};
  // Last: its end waits for the batch in progress, which uses the rest.
  PoolBatches<Entry> batches_;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_
