#include "cmd/api/agentgrpcserver/config_poll_hub.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/device_filter.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/model/device.h"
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
  woken.notify_one();
}

std::string ConfigPollHub::State::LastSent() {
  const std::lock_guard<std::mutex> lock(mutex);
  return last_sent;
}

ConfigPollHub::Watch::~Watch() { hub_.Remove(id_); }

bool ConfigPollHub::Watch::Wait() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->woken.wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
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

ConfigPollHub::ConfigPollHub(redis::Client* redis, dao::DevicesDAO* devices,
                             net::TimerService& timers, net::WorkerPool& pool,
                             absl::Duration period)
    : redis_(redis), devices_(devices) {
  runs_.Start(timers, pool, period, [this] { PollOnce(); });
}

ConfigPollHub::~ConfigPollHub() { runs_.Stop(); }

std::unique_ptr<ConfigPollHub::Watch> ConfigPollHub::Add(const std::string& device_id,
                                                         std::string last_sent,
                                                         const grpc::CallContext& ctx) {
  auto state = std::make_shared<State>(
      device_id, redis::CacheKey(redis::kDeviceCacheKind, device_id), std::move(last_sent));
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
    std::vector<State*> missing;
    for (size_t i = begin; i < end; ++i) {
      State& state = *watched[i];
      // A failed read is left to the stream's own, which logs it and asks MongoDB.
      if (!replies.ok() || replies->size() != end - begin) {
        state.Wake(false);
        continue;
      }
      const std::optional<std::string> config = redis::CachedFieldOf((*replies)[i - begin]);
      if (!config.has_value()) {
        if (state.listed_missing) {
          state.listed_missing = false;
          state.Wake(false);
        } else {
          missing.push_back(&state);
        }
        continue;
      }
      state.listed_missing = false;
      if (*config != state.LastSent()) state.Wake(false);
    }
    WakeChanged(missing);
  }
}

void ConfigPollHub::WakeChanged(const std::vector<State*>& missing) {
  if (missing.empty()) return;
  std::optional<std::vector<model::Device>> listed;
  if (devices_ != nullptr) {
    dao::DeviceFilter filter;
    filter.ids.reserve(missing.size());
    for (const State* state : missing) filter.ids.push_back(state->id);
    // Whole records, so that the devices store caches them as any read of theirs would.
    absl::StatusOr<std::vector<model::Device>> found =
        devices_->FindAllWhere(filter, dao::Projection());
    // A failed listing is left to the streams' own reads, which log it.
    if (found.ok()) listed = *std::move(found);
  }
  if (!listed.has_value()) {
    for (State* state : missing) state->Wake(false);
    return;
  }
  // Deleted devices are not listed; their streams read them as before.
  absl::flat_hash_map<std::string_view, const model::Device*> by_id;
  for (const model::Device& device : *listed) by_id.emplace(device.id, &device);
  for (State* state : missing) {
    const auto found = by_id.find(state->id);
    if (found == by_id.end() || found->second->config_id != state->LastSent()) {
      state->Wake(false);
    } else {
      state->listed_missing = true;
    }
  }
}

}  // namespace vornal::agentgrpcserver
