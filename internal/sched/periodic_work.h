#ifndef VORNAL_INTERNAL_SCHED_PERIODIC_WORK_H_
#define VORNAL_INTERNAL_SCHED_PERIODIC_WORK_H_

#include <memory>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"
#include "internal/sched/timer_service.h"

namespace vornal::sched {

class WorkerPool;

// Short work that a long-lived stream repeats (a renewal, a heartbeat) without a thread of its
// own: every `period` the shared timer service hands `work` to the worker pool. A tick that
// finds the previous run still waiting for a thread or going is skipped, so runs never overlap
// and never pile up behind a slow one. A run that throws is logged, and the next tick runs the
// work again.
//
// Stop never waits for a run that has not begun: a run still queued when the work stops
// returns without running. So an owner may stop its work on a thread of the very pool its runs
// queue on (a stream ending on the stream pool) however busy that pool is: waiting there for a
// queued run would hold a thread the run needs, and as many such stops as the pool has threads
// would stop the pool for good.
//
// Thread-safety: Start and Stop are called by the owner's task; `work` runs on pool threads,
// one run at a time. REQUIRES: the timer service and the pool outlive the PeriodicWork.
class PeriodicWork {
 public:
  PeriodicWork() = default;
  // Stops.
  ~PeriodicWork();
  PeriodicWork(const PeriodicWork&) = delete;
  PeriodicWork& operator=(const PeriodicWork&) = delete;

  // The first run is `period` from now. `on_skip`, when given, is told of each skipped tick,
  // on the timer thread (it must be quick). REQUIRES: not started yet; period > 0.
  void Start(TimerService& timers, WorkerPool& pool, absl::Duration period,
             absl::AnyInvocable<void()> work, absl::AnyInvocable<void()> on_skip = nullptr);
  // Cancels the timer and returns once no run is in progress; no run starts afterwards, and
  // a run queued but not begun is dropped. Waits for a run under way parked when called on a
  // fiber (see sched::Condition). Idempotent. REQUIRES: not called from inside `work`.
  void Stop();

 private:
  struct State;

  TimerService* timers_ = nullptr;
  TimerService::Id timer_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_PERIODIC_WORK_H_
