#include "cmd/api/agentgrpcserver/reply_relay.h"

#include <iterator>
#include <utility>

#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/pipeline.h"
#include "internal/net/worker_pool.h"

namespace vornal::agentgrpcserver {

ReplyRelay::ReplyRelay(redis::Client& redis, net::WorkerPool& pool) : redis_(redis), pool_(pool) {}

ReplyRelay::~ReplyRelay() { WaitIdleForTest(); }

void ReplyRelay::Store(std::string key, std::string value, absl::Duration ttl, Done done) {
  const std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(Entry{std::move(key), std::move(value), ttl, std::move(done)});
  if (writing_) return;
  writing_ = true;
  pool_.Submit([this] { Write(); });
}

void ReplyRelay::Write() {
  std::vector<Entry> batch;
  redis::Pipeline pipeline = redis_.NewPipeline();
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (queued_.empty()) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
      if (queued_.size() <= kMaxBatch) {
        batch.swap(queued_);
      } else {
        // The oldest first; the rest waits for the next round trip.
        const auto end = queued_.begin() + static_cast<std::ptrdiff_t>(kMaxBatch);
        batch.assign(std::make_move_iterator(queued_.begin()), std::make_move_iterator(end));
        queued_.erase(queued_.begin(), end);
      }
    }
    for (const Entry& entry : batch) pipeline.Set(entry.key, entry.value, entry.ttl);
    const absl::Status written = pipeline.Exec().status();
    batches_.fetch_add(1);
    for (Entry& entry : batch) std::move(entry.done)(written);
    batch.clear();
  }
}

void ReplyRelay::WaitIdleForTest() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !writing_; });
}

}  // namespace vornal::agentgrpcserver
