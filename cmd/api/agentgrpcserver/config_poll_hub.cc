/*
 * Makes one shared look per period over the watched devices and wakes the streams that should read
 * theirs again. Add registers a state shared by the hub's map, the returned watch and the call's
 * cancel callback. A run copies the map, queues one cached field read per device and compares each
 * reply with what the stream sent last. Wake sets flags under the state's mutex, and Wait consumes
 * them on the stream's side. A watch calls back into its hub when dropped, so the hub must outlive
 * it.
 */
#include "cmd/api/agentgrpcserver/config_poll_hub.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/pipeline.h"
#include "cmd/api/storage/redis/reply.h"
#include "cmd/api/storage/redis/stores/record_cache.h"
#include "internal/grpc/call_context.h"
#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {
namespace {

// Look-ups per pipeline: one exchange stays short, so that other users of the pool's
// connections do not wait behind thousands of replies.
constexpr size_t kPollBatch = 500;

// The device entry's configuration reference.
constexpr char kConfigField[] = "config";

}  // namespace

void ConfigPollHub::State::Wake(bool cancel) {
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (cancel) cancelled = true;
    ticked = true;
  }
  // Outside the lock: the waiter would only block again on the mutex.
  woken.NotifyAll();
}

std::string ConfigPollHub::State::LastSent() {
  const std::lock_guard<std::mutex> lock(mutex);
  return last_sent;
}

ConfigPollHub::Watch::~Watch() { hub_.Remove(id_); }

bool ConfigPollHub::Watch::Wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->woken.Wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    return state_->ticked || state_->cancelled;
  });
  // The end of the call wins over a pending tick and is never reset. Ticks that arrive before the
  // next Wait merge into one, since ticked is a flag and not a count.
  if (state_->cancelled) return false;
  state_->ticked = false;
  return true;
}

void ConfigPollHub::Watch::SetLastSent(std::string config_id) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->last_sent = std::move(config_id);
}

ConfigPollHub::ConfigPollHub(redis::Client* redis, sched::TimerService& timers,
                             sched::WorkerPool& pool, absl::Duration period)
    : redis_(redis), period_(period) {
  runs_.Start(timers, pool, period, [this] { Run(); });
}

void ConfigPollHub::Run() {
  if (absl::Now() < retry_at_) return;
  const absl::Status polled = PollOnce();
  if (polled.ok()) {
    if (failed_looks_ > 0) log::Info("Configuration polls reach Redis again");
    failed_looks_ = 0;
    retry_at_ = absl::InfinitePast();
    return;
  }
  if (failed_looks_ == 0) {
    log::Error("Failed polling the configuration references; retrying with a back-off",
               {{"error", polled}});
  }
  ++failed_looks_;
  // With a period of 1 s the first failure waits 1 s, the second 2 s, the third and later ones 4
  // s. The loop stops at the limit, so a long outage cannot overflow the delay; min trims a step
  // beyond it, such as 3 s doubled to 6 s.
  absl::Duration delay = period_;
  for (int i = 1; i < failed_looks_ && delay < kMaxRetryDelay; ++i) delay *= 2;
  retry_at_ = absl::Now() + std::min(delay, kMaxRetryDelay);
}

ConfigPollHub::~ConfigPollHub() { runs_.Stop(); }

std::unique_ptr<ConfigPollHub::Watch> ConfigPollHub::Add(const std::string& device_id,
                                                         std::string last_sent,
                                                         const grpc::CallContext& ctx) {
  auto state = std::make_shared<State>(redis::CacheKey(redis::kDeviceCacheKind, device_id),
                                       std::move(last_sent));
  std::uint64_t id = 0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    watches_.emplace(id, state);
  }
  // The callback may fire during or after the stream; it holds the state, not the watch.
  ctx.OnCancel([state] { state->Wake(true); });
  return std::unique_ptr<Watch>(new Watch(*this, id, std::move(state)));
}

void ConfigPollHub::Remove(std::uint64_t id) {
  const std::lock_guard<std::mutex> lock(mutex_);
  watches_.erase(id);
}

absl::Status ConfigPollHub::PollOnce() {
  // The copied pointers keep a state alive if its watch is dropped during the look, and Add and
  // Remove need not wait for Redis.
  std::vector<std::shared_ptr<State>> watched;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    watched.reserve(watches_.size());
    for (const auto& [id, state] : watches_) watched.push_back(state);
  }
  if (redis_ == nullptr) {
    for (const std::shared_ptr<State>& state : watched) state->Wake(false);
    return absl::OkStatus();
  }
  absl::Status first_failure;
  for (size_t begin = 0; begin < watched.size(); begin += kPollBatch) {
    // For 1200 watches the batches are 0 to 500, 500 to 1000 and 1000 to 1200.
    const size_t end = std::min(watched.size(), begin + kPollBatch);
    redis::Pipeline pipeline = redis_->NewPipeline();
    for (size_t i = begin; i < end; ++i) {
      redis::QueueCachedFieldRead(pipeline, watched[i]->key, kConfigField);
    }
    const absl::StatusOr<std::vector<redis::Reply>> replies = pipeline.Exec();
    if (!replies.ok() || replies->size() != end - begin) {
      // Redis fails or stalls: the streams would only wait out the same failure in their own
      // reads. They are looked at again when a retry reads their entries.
      if (first_failure.ok()) {
        first_failure =
            replies.ok() ? absl::InternalError("pipeline answered short") : replies.status();
      }
      // A failed batch does not stop the later ones, whose streams may still be woken in this
      // look.
      continue;
    }
    for (size_t i = begin; i < end; ++i) {
      State& state = *watched[i];
      // A reply is tied to its device by position alone, hence i - begin and the size check above.
      const std::optional<std::string> config = redis::CachedFieldOf((*replies)[i - begin]);
      if (!config.has_value() || *config != state.LastSent()) state.Wake(false);
    }
  }
  return first_failure;
}

}  // namespace vornal::agentgrpcserver
