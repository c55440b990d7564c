#ifndef VORNAL_INTERNAL_SCHED_CONDITION_H_
#define VORNAL_INTERNAL_SCHED_CONDITION_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace vornal::sched {

class Fiber;
class TimerService;

// A condition variable that a fiber (see Fiber) waits on without holding its thread: on a
// fiber, Wait parks it and NotifyAll wakes it through its pool; on a plain thread it behaves
// as std::condition_variable. The waits of a long-lived stream's path (body bytes, room to
// write, the next tick) go through one of these, so the same blocking code serves both a
// handler task and a stream that must not hold a thread.
//
// As with std::condition_variable, the waited-for state changes under the mutex the waiter
// holds, and waits may wake spuriously (the predicate forms loop).
//
// Thread safety: any thread or fiber may wait or notify.
class Condition {
 public:
  using Clock = std::chrono::steady_clock;

  Condition();
  ~Condition();
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  // Waits until `pred` (called with `lock` held) holds.
  template <class Pred>
  void Wait(std::unique_lock<std::mutex>& lock, Pred pred) {
    while (!pred()) WaitOnce(lock);
  }
  // Waits until `pred` holds or `deadline` passed; returns pred(). On a fiber, `timers` wakes
  // it at the deadline.
  template <class Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, TimerService& timers,
                 Clock::time_point deadline, Pred pred) {
    while (!pred()) {
      if (!WaitOnceUntil(lock, timers, deadline)) return pred();
    }
    return true;
  }

  // Wakes every waiter.
  void NotifyAll();

 private:
  struct Waiter;

  void WaitOnce(std::unique_lock<std::mutex>& lock);
  // False once `deadline` passed.
  bool WaitOnceUntil(std::unique_lock<std::mutex>& lock, TimerService& timers,
                     Clock::time_point deadline);
  // Registers the calling fiber and parks it; `lock` is held again on return.
  // REQUIRES: fiber.PrepareToPark() called.
  void Park(Fiber& fiber, const std::shared_ptr<Waiter>& waiter,
            std::unique_lock<std::mutex>& lock);
  void Forget(const std::shared_ptr<Waiter>& waiter);

  std::condition_variable threads_;
  // Parked fibers; counted apart so that notifying none costs no lock.
  std::atomic<size_t> fiber_count_{0};
  std::mutex fibers_mutex_;
  std::vector<std::shared_ptr<Waiter>> fibers_ ABSL_GUARDED_BY(fibers_mutex_);
};

// A mutex that a fiber may hold across a wait (a send that waits for room): std::mutex must be
// unlocked by the thread that locked it, and a fiber may continue on another. Its waiters
// park as on a Condition. BasicLockable, for std::lock_guard and std::unique_lock.
class FiberMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
  Condition released_;
  bool held_ ABSL_GUARDED_BY(mutex_) = false;
};

// Waits `delay` without holding the thread when on a fiber (`timers` wakes it); sleeps
// otherwise.
void PauseFor(TimerService& timers, std::chrono::nanoseconds delay);

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_CONDITION_H_
