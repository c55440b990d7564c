#ifndef VORNAL_INTERNAL_SCHED_TIMER_SERVICE_H_
#define VORNAL_INTERNAL_SCHED_TIMER_SERVICE_H_

#include <cstdint>

#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"

namespace vornal::sched {

// Runs callbacks after a delay or periodically: the heartbeats, polls and
// tickers of long-lived streams. An interface so that tests can drive time.
//
// Callbacks run on the service's own thread, one at a time: they must be
// quick and must not block (hand longer work to a task).
class TimerService {
 public:
  // 0 is never a timer id.
  using Id = uint64_t;
  using Callback = absl::AnyInvocable<void()>;

  virtual ~TimerService() = default;

  // Runs `callback` once, `delay` from now.
  virtual Id After(absl::Duration delay, Callback callback) = 0;
  // Runs `callback` every `period`, the first time `period` from now, until
  // cancelled. A run that is late does not make later runs come sooner.
  // REQUIRES: period > 0.
  virtual Id Every(absl::Duration period, Callback callback) = 0;
  // Cancels a timer. When it returns, the callback is not running and will
  // not run again, except when called from inside that callback. Returns
  // false when the timer was unknown or had already fired (a one-shot).
  virtual bool Cancel(Id id) = 0;
};

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_TIMER_SERVICE_H_
