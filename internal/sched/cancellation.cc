#include "internal/sched/cancellation.h"

#include <utility>
#include <vector>

namespace vornal::sched {

Cancellation::Id Cancellation::Register(Callback callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelled_.load(std::memory_order_relaxed)) {
      Id id = next_id_++;
      callbacks_.emplace(id, std::move(callback));
      return id;
    }
  }
  callback();
  return 0;
}

void Cancellation::Unregister(Id id) {
  if (id == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (callbacks_.erase(id) > 0) return;
  // Already taken by Cancel: wait until its callbacks are done, unless this is
  // one of them.
  if (running_ && running_thread_ != std::this_thread::get_id()) {
    done_cv_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !running_; });
  }
}

void Cancellation::Cancel() {
  std::map<Id, Callback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    callbacks.swap(callbacks_);
    running_ = true;
    running_thread_ = std::this_thread::get_id();
  }
  for (auto& [id, callback] : callbacks) callback();
  callbacks.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  done_cv_.notify_all();
}

}  // namespace vornal::sched
