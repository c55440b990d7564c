#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_POOL_BATCHES_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_POOL_BATCHES_H_

#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "internal/sched/worker_pool.h"

namespace vornal::agentgrpcserver {

// Work that many tunnels queue and one short run on the worker pool does in batches: the run
// lives only while entries are queued, hands everything queued (at most `max_batch`, the
// oldest first) to `write`, then whatever came meanwhile. So the work of thousands of tunnels
// takes one pool thread and one store round trip per batch, and a batch is never later than
// one round trip behind its entries.
//
// Thread-safety: Add may be called from any thread; `write` runs on a pool thread, one batch
// at a time. The destructor waits for the run in progress. REQUIRES: the pool outlives it.
template <class Entry>
class PoolBatches {
 public:
  using Write = absl::AnyInvocable<void(std::vector<Entry>& batch)>;

  PoolBatches(sched::WorkerPool& pool, size_t max_batch, Write write)
      : pool_(pool), max_batch_(max_batch), write_(std::move(write)) {}
  ~PoolBatches() { WaitIdle(); }
  PoolBatches(const PoolBatches&) = delete;
  PoolBatches& operator=(const PoolBatches&) = delete;

  // Queues `entry`; never waits for a batch.
  void Add(Entry entry) {
    const std::lock_guard<std::mutex> lock(mu_);
    queued_.push_back(std::move(entry));
    if (writing_) return;
    writing_ = true;
    pool_.Submit([this] { Run(); });
  }

  // Returns once nothing is queued or being written.
  void WaitIdle() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !writing_; });
  }

 private:
  void Run() {
    std::vector<Entry> batch;
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(mu_);
        if (queued_.empty()) {
          writing_ = false;
          idle_.notify_all();
          return;
        }
        if (queued_.size() <= max_batch_) {
          batch.swap(queued_);
        } else {
          const auto end = queued_.begin() + static_cast<std::ptrdiff_t>(max_batch_);
          batch.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(end));
          queued_.erase(queued_.begin(), end);
        }
      }
      write_(batch);
      batch.clear();
    }
  }

  sched::WorkerPool& pool_;
  const size_t max_batch_;
  Write write_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<Entry> queued_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_POOL_BATCHES_H_
