#include "internal/sched/condition.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "absl/time/time.h"
#include "internal/sched/fiber.h"
#include "internal/sched/timer_service.h"

namespace vornal::sched {

// One parked fiber's registration. Exactly one of the notifier and the deadline's timer takes
// it (`taken`) and wakes the fiber, so a wait is woken once.
struct Condition::Waiter {
  explicit Waiter(Fiber& f) : fiber(f) {}
  Fiber& fiber;
  std::atomic<bool> taken{false};
  // The deadline's timer took it (the wait timed out).
  std::atomic<bool> timed_out{false};
};

Condition::Condition() = default;

Condition::~Condition() = default;

void Condition::WaitOnce(std::unique_lock<std::mutex>& lock) {
  Fiber* fiber = Fiber::Current();
  if (fiber == nullptr) {
    threads_.wait(lock);
    return;
  }
  fiber->PrepareToPark();
  const auto waiter = std::make_shared<Waiter>(*fiber);
  Park(*fiber, waiter, lock);
}

bool Condition::WaitOnceUntil(std::unique_lock<std::mutex>& lock, TimerService& timers,
                              Clock::time_point deadline) {
  Fiber* fiber = Fiber::Current();
  if (fiber == nullptr) return threads_.wait_until(lock, deadline) != std::cv_status::timeout;
  const Clock::duration left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return false;
  // Before the timer is armed: a timer that fires at once must find the wake prepared.
  fiber->PrepareToPark();
  const auto waiter = std::make_shared<Waiter>(*fiber);
  const TimerService::Id timer = timers.After(absl::FromChrono(left), [waiter] {
    if (waiter->taken.exchange(true, std::memory_order_acq_rel)) return;
    waiter->timed_out.store(true, std::memory_order_release);
    waiter->fiber.Wake();
  });
  Park(*fiber, waiter, lock);
  if (waiter->timed_out.load(std::memory_order_acquire)) {
    Forget(waiter);
    return false;
  }
  timers.Cancel(timer);
  return true;
}

void Condition::Park(Fiber& fiber, const std::shared_ptr<Waiter>& waiter,
                     std::unique_lock<std::mutex>& lock) {
  {
    const std::lock_guard<std::mutex> fibers_lock(fibers_mutex_);
    fibers_.push_back(waiter);
    fiber_count_.fetch_add(1, std::memory_order_release);
  }
  // The caller's mutex is let go only once the fiber is suspended: a notifier, who changes
  // the state under it, finds the fiber registered and parking.
  fiber.Park([&lock] { lock.unlock(); });
  lock.lock();
}

void Condition::Forget(const std::shared_ptr<Waiter>& waiter) {
  const std::lock_guard<std::mutex> fibers_lock(fibers_mutex_);
  const auto it = std::find(fibers_.begin(), fibers_.end(), waiter);
  if (it == fibers_.end()) return;
  fibers_.erase(it);
  fiber_count_.fetch_sub(1, std::memory_order_relaxed);
}

void Condition::NotifyAll() {
  threads_.notify_all();
  if (fiber_count_.load(std::memory_order_acquire) == 0) return;
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    const std::lock_guard<std::mutex> fibers_lock(fibers_mutex_);
    woken.swap(fibers_);
    fiber_count_.store(0, std::memory_order_relaxed);
  }
  for (const std::shared_ptr<Waiter>& waiter : woken) {
    if (!waiter->taken.exchange(true, std::memory_order_acq_rel)) waiter->fiber.Wake();
  }
}

void FiberMutex::lock() {
  std::unique_lock<std::mutex> lock(mutex_);
  released_.Wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !held_; });
  held_ = true;
}

void FiberMutex::unlock() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
  }
  released_.NotifyAll();
}

void PauseFor(TimerService& timers, std::chrono::nanoseconds delay) {
  if (Fiber::Current() == nullptr) {
    std::this_thread::sleep_for(delay);
    return;
  }
  std::mutex mutex;
  Condition done;
  std::unique_lock<std::mutex> lock(mutex);
  const Condition::Clock::time_point until = Condition::Clock::now() + delay;
  done.WaitUntil(lock, timers, until, [until] { return Condition::Clock::now() >= until; });
}

}  // namespace vornal::sched
