#include "internal/sched/periodic_work.h"

#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "internal/sched/condition.h"
#include "internal/sched/task_guard.h"
#include "internal/sched/worker_pool.h"

namespace vornal::sched {

struct PeriodicWork::State {
  State(absl::AnyInvocable<void()> w, absl::AnyInvocable<void()> s)
      : work(std::move(w)), on_skip(std::move(s)) {}

  absl::AnyInvocable<void()> work;
  absl::AnyInvocable<void()> on_skip;
  std::mutex mutex;
  // Stop waits on it, parked when on a fiber.
  Condition idle;
  // A run was handed to the pool and has not begun.
  bool queued ABSL_GUARDED_BY(mutex) = false;
  // A run is under way.
  bool running ABSL_GUARDED_BY(mutex) = false;
  bool stopped ABSL_GUARDED_BY(mutex) = false;
};

PeriodicWork::~PeriodicWork() { Stop(); }

void PeriodicWork::Start(TimerService& timers, WorkerPool& pool, absl::Duration period,
                         absl::AnyInvocable<void()> work, absl::AnyInvocable<void()> on_skip) {
  timers_ = &timers;
  state_ = std::make_shared<State>(std::move(work), std::move(on_skip));
  // The timer callback runs on the timer thread and must not block: it only hands the run to
  // the pool, or skips the tick while the last run is still waiting or going.
  timer_ = timers.Every(period, [state = state_, &pool] {
    {
      const std::lock_guard<std::mutex> lock(state->mutex);
      if (state->stopped) return;
      if (state->queued || state->running) {
        if (state->on_skip) state->on_skip();
        return;
      }
      state->queued = true;
    }
    pool.Submit([state] {
      {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->queued = false;
        // Stopped while it waited for a thread: the owner may be gone, and its Stop did not
        // wait for this run (it may be the task this run queued behind).
        if (state->stopped) return;
        state->running = true;
      }
      // A run that throws is logged and the work goes on: the next tick runs it again.
      RunGuarded("periodic run", [&state] { state->work(); });
      const std::lock_guard<std::mutex> lock(state->mutex);
      state->running = false;
      // Under the lock: a woken Stop cannot end the owner before the lock is released.
      state->idle.NotifyAll();
    });
  });
}

void PeriodicWork::Stop() {
  if (state_ == nullptr) return;
  // Once Cancel returns the callback is not running and never runs again, so no run is
  // handed to the pool after this point; a run still queued finds the flag and returns, and
  // only a run already under way is waited for.
  if (timer_ != 0) timers_->Cancel(timer_);
  timer_ = 0;
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->stopped = true;
  state_->idle.Wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !state_->running; });
}

}  // namespace vornal::sched
