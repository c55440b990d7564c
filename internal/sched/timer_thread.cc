#include "internal/sched/timer_thread.h"

#include <chrono>
#include <utility>

namespace vornal::sched {
namespace {

// `from + by`, or the clock's last instant when the sum lies past it: a delay or period too
// long for the clock means never, not a deadline wrapped into the past (which would fire at
// once, and again at once, ahead of every other timer).
std::chrono::steady_clock::time_point SaturatingDeadline(std::chrono::steady_clock::time_point from,
                                                         std::chrono::steady_clock::duration by) {
  using TimePoint = std::chrono::steady_clock::time_point;
  if (by <= TimePoint::duration::zero()) return from;
  if (from.time_since_epoch() > TimePoint::duration::max() - by) return TimePoint::max();
  return from + by;
}

}  // namespace

TimerThread::TimerThread() : thread_([this]() { Run(); }) {}

TimerThread::~TimerThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

TimerService::Id TimerThread::After(absl::Duration delay, Callback callback) {
  return Add(delay, absl::ZeroDuration(), std::move(callback));
}

TimerService::Id TimerThread::Every(absl::Duration period, Callback callback) {
  return Add(period, period, std::move(callback));
}

TimerService::Id TimerThread::Add(absl::Duration delay, absl::Duration period, Callback callback) {
  // A delay past the clock's range saturates (absl gives the largest count for an infinite one).
  const Clock::time_point due = SaturatingDeadline(Clock::now(), absl::ToChronoNanoseconds(delay));
  bool earliest;
  Id id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = next_id_++;
    timers_.emplace(id, Timer{due, absl::ToChronoNanoseconds(period), std::move(callback)});
    queue_.emplace(std::make_pair(due, id), id);
    // The thread is woken only when it would otherwise sleep past the new timer: a timer
    // that was cancelled (most per-call deadlines are) leaves the thread's wait as it was,
    // and the early wake-up costs one look at the queue instead of one per Add.
    earliest = due < sleeping_until_;
  }
  if (earliest) wake_.notify_all();
  return id;
}

bool TimerThread::Cancel(Id id) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool was_running = false;
  if (id != 0 && running_ == id) {
    // Its callback runs now, taken out of the map.
    was_running = true;
    cancel_running_ = true;
    if (thread_.get_id() != std::this_thread::get_id()) {
      fired_.wait(lock,
                  [this, id]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return running_ != id; });
    }
  }
  auto it = timers_.find(id);
  if (it == timers_.end()) return false;
  queue_.erase(std::make_pair(it->second.due, id));
  bool periodic = it->second.period != Clock::duration::zero();
  timers_.erase(it);
  return periodic || !was_running;
}

void TimerThread::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      sleeping_until_ = Clock::time_point::max();
      wake_.wait(lock);
      sleeping_until_ = Clock::time_point::min();
      continue;
    }
    Clock::time_point due = queue_.begin()->first.first;
    if (due == Clock::time_point::max()) {
      // Only timers that never fall due are left: sleep until one is added or cancelled.
      sleeping_until_ = Clock::time_point::max();
      wake_.wait(lock);
      sleeping_until_ = Clock::time_point::min();
      continue;
    }
    if (due > Clock::now()) {
      sleeping_until_ = due;
      wake_.wait_until(lock, due);
      sleeping_until_ = Clock::time_point::min();
      continue;
    }
    Id id = queue_.begin()->second;
    queue_.erase(queue_.begin());
    auto it = timers_.find(id);
    Callback callback = std::move(it->second.callback);
    Clock::duration period = it->second.period;
    if (period == Clock::duration::zero()) timers_.erase(it);
    running_ = id;
    cancel_running_ = false;
    lock.unlock();
    callback();
    lock.lock();
    if (period != Clock::duration::zero() && !cancel_running_) {
      auto again = timers_.find(id);
      if (again != timers_.end()) {
        // The next run keeps the rhythm; runs missed while late are skipped.
        Clock::time_point next = SaturatingDeadline(again->second.due, period);
        const Clock::time_point after = Clock::now();
        if (next <= after) next = SaturatingDeadline(after, period);
        again->second.due = next;
        again->second.callback = std::move(callback);
        queue_.emplace(std::make_pair(next, id), id);
      }
    }
    lock.unlock();
    // A finished or cancelled timer's captures go outside the lock, before
    // Cancel returns.
    callback = nullptr;
    lock.lock();
    running_ = 0;
    fired_.notify_all();
  }
}

}  // namespace vornal::sched
