#include "internal/net/periodic_work.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "internal/net/worker_pool.h"

namespace vornal::net {

struct PeriodicWork::State {
  State(absl::AnyInvocable<void()> w, absl::AnyInvocable<void()> s)
      : work(std::move(w)), on_skip(std::move(s)) {}

  absl::AnyInvocable<void()> work;
  absl::AnyInvocable<void()> on_skip;
  std::mutex mutex;
  std::condition_variable idle;
  bool running ABSL_GUARDED_BY(mutex) = false;
  bool stopped ABSL_GUARDED_BY(mutex) = false;
};

PeriodicWork::~PeriodicWork() { Stop(); }

void PeriodicWork::Start(TimerService& timers, WorkerPool& pool, absl::Duration period,
                         absl::AnyInvocable<void()> work, absl::AnyInvocable<void()> on_skip) {
  timers_ = &timers;
  state_ = std::make_shared<State>(std::move(work), std::move(on_skip));
  // The timer callback runs on the timer thread and must not block: it only hands the run to
  // the pool, or skips the tick while the last run is still going.
  timer_ = timers.Every(period, [state = state_, &pool] {
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stopped) return;
      if (state->running) {
        if (state->on_skip) state->on_skip();
        return;
      }
      state->running = true;
    }
    pool.Submit([state] {
      state->work();
      const std::lock_guard<std::mutex> lock(state->mutex);
      state->running = false;
      state->idle.notify_all();
    });
  });
}

void PeriodicWork::Stop() {
  if (state_ == nullptr) return;
  // Once Cancel returns the callback is not running and never runs again, so no run is
  // submitted after this point; then wait for the one that may be under way.
  if (timer_ != 0) timers_->Cancel(timer_);
  timer_ = 0;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->idle.wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !state_->running; });
}

}  // namespace vornal::net
