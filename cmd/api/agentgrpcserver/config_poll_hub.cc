#include "cmd/api/agentgrpcserver/config_poll_hub.h"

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
  if (state_->cancelled) return false;
  state_->ticked = false;
  return true;
}

void ConfigPollHub::Watch::SetLastSent(std::string config_id) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->last_sent = std::move(config_id);
}

ConfigPollHub::ConfigPollHub(redis::Client* redis, net::TimerService& timers, net::WorkerPool& pool,
                             absl::Duration period)
    : redis_(redis) {
  runs_.Start(timers, pool, period, [this] { PollOnce(); });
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

void ConfigPollHub::PollOnce() {
  std::vector<std::shared_ptr<State>> watched;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    watched.reserve(watches_.size());
    for (const auto& [id, state] : watches_) watched.push_back(state);
  }
  if (redis_ == nullptr) {
    for (const std::shared_ptr<State>& state : watched) state->Wake(false);
    return;
  }
  for (size_t begin = 0; begin < watched.size(); begin += kPollBatch) {
    const size_t end = std::min(watched.size(), begin + kPollBatch);
    redis::Pipeline pipeline = redis_->NewPipeline();
    for (size_t i = begin; i < end; ++i) {
      redis::QueueCachedFieldRead(pipeline, watched[i]->key, kConfigField);
    }
    const absl::StatusOr<std::vector<redis::Reply>> replies = pipeline.Exec();
    for (size_t i = begin; i < end; ++i) {
      State& state = *watched[i];
      // A failed read is left to the stream's own, which logs it and asks MongoDB.
      bool changed = !replies.ok() || replies->size() != end - begin;
      if (!changed) {
        const std::optional<std::string> config = redis::CachedFieldOf((*replies)[i - begin]);
        changed = !config.has_value() || *config != state.LastSent();
      }
      if (changed) state.Wake(false);
    }
  }
}

}  // namespace vornal::agentgrpcserver
