#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/sched/worker_pool.h"
#include "pkg/log/log.h"
#include "pkg/log/logger.h"

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::agentgrpcserver {

// The agent replies of every tunnel of the process, written to their reply keys together: a
// tunnel's receive loop queues the SET and goes back to its stream instead of waiting for a
// Redis round trip of its own. One short run on the worker pool, alive only while replies are
// queued, writes what is queued in pipelines of at most kMaxBatch SETs and kMaxBatchBytes (an
// entry past it alone), each by a deadline set by its bytes, then whatever came meanwhile,
// and tells each reply's `done` how its write went.
//
// Replies queue by lane (the tunnel's user): a batch takes one reply of each lane in turn, the
// oldest first within a lane, so a user whose agents flood replies fills only their own lane,
// and another user's reply goes out in the next batch whatever waits ahead of it. (The bytes a
// lane holds are bounded by its user's share of held memory, which the tunnels count.) So the
// replies of thousands of tunnels take one pool thread, one connection and one round trip per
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

  ReplyRelay(redis::Client& redis, sched::WorkerPool& pool,
             log::Logger logger = log::WithField("component", "ReplyRelay"));
  ~ReplyRelay();
  ReplyRelay(const ReplyRelay&) = delete;
  ReplyRelay& operator=(const ReplyRelay&) = delete;

  // Queues SET key value XX PX ttl in `lane`; never blocks on Redis. REQUIRES: ttl > 0.
  void Store(std::string lane, std::string key, std::string value, absl::Duration ttl, Done done);

  // Replies dropped so far because nobody waited for them.
  std::int64_t unawaited() const { return unawaited_.load(); }
  // Pipelines written so far (tests).
  std::int64_t batches() const { return batches_written_.load(); }
  // Returns once nothing is queued or being written (tests).
  void WaitIdleForTest();

 private:
  struct Entry {
    std::string key;
    std::string value;
    absl::Duration ttl;
    Done done;
  };

  struct Lane {
    std::deque<Entry> entries;
  };

  // Writes batches while replies are queued; on the pool.
  void Run();
  // The next batch: one entry of each lane in turn, within the bounds. REQUIRES: mu_ held.
  void TakeBatch(std::vector<Entry>& batch) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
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
  sched::WorkerPool& pool_;
  absl::Mutex mu_;
  std::map<std::string, Lane> lanes_ ABSL_GUARDED_BY(mu_);
  // The lanes with queued replies, in their turn's order; each once.
  std::deque<std::map<std::string, Lane>::iterator> turns_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_REPLY_RELAY_H_
