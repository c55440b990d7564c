#ifndef VORNAL_INTERNAL_SCHED_TIMER_THREAD_H_
#define VORNAL_INTERNAL_SCHED_TIMER_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "internal/sched/timer_service.h"

namespace vornal::sched {

// The process's TimerService: one thread and a time-ordered queue.
// Thread safety: every method may be called from any thread. The destructor
// stops the thread; timers still pending never run.
class TimerThread : public TimerService {
 public:
  TimerThread();
  ~TimerThread() override;
  TimerThread(const TimerThread&) = delete;
  TimerThread& operator=(const TimerThread&) = delete;

  Id After(absl::Duration delay, Callback callback) override;
  Id Every(absl::Duration period, Callback callback) override;
  bool Cancel(Id id) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    Clock::duration period;  // zero for a one-shot
    Callback callback;
  };

  Id Add(absl::Duration delay, absl::Duration period, Callback callback);
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable fired_;
  Id next_id_ ABSL_GUARDED_BY(mutex_) = 1;
  std::map<Id, Timer> timers_ ABSL_GUARDED_BY(mutex_);
  // Due time and id of every pending timer: the queue.
  std::map<std::pair<Clock::time_point, Id>, Id> queue_ ABSL_GUARDED_BY(mutex_);
  // The timer whose callback runs now (0: none).
  Id running_ ABSL_GUARDED_BY(mutex_) = 0;
  bool cancel_running_ ABSL_GUARDED_BY(mutex_) = false;
  // When the thread sleeps: until when (max: until woken); min while it is awake and
  // will look at the queue before sleeping again.
  Clock::time_point sleeping_until_ ABSL_GUARDED_BY(mutex_) = Clock::time_point::min();
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_TIMER_THREAD_H_
