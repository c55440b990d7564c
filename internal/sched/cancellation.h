#ifndef VORNAL_INTERNAL_SCHED_CANCELLATION_H_
#define VORNAL_INTERNAL_SCHED_CANCELLATION_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"

namespace vornal::sched {

// A one-shot cancellation signal with callbacks, as a request carries it:
// the connection cancels it when the HTTP/2 stream is reset or the client
// connection goes away.
//
// Thread safety: every method may be called from any thread. Callbacks run on
// the thread that calls Cancel() (for requests: the connection's I/O thread),
// so they must be quick and must not block; hand longer work to a task.
class Cancellation {
 public:
  using Callback = absl::AnyInvocable<void()>;
  // 0 is never a registration id.
  using Id = uint64_t;

  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Runs `callback` once when the signal is cancelled. When it already is, runs
  // it at once on this thread and returns 0.
  Id Register(Callback callback);

  // Drops a registration. When this returns, the callback is not running and
  // will not run, except when called from inside that callback. Unknown ids
  // (and 0) are ignored.
  void Unregister(Id id);

  // Cancels and runs the registered callbacks on this thread; later calls do
  // nothing.
  void Cancel();

 private:
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  Id next_id_ ABSL_GUARDED_BY(mutex_) = 1;
  std::map<Id, Callback> callbacks_ ABSL_GUARDED_BY(mutex_);
  // The thread running the callbacks, while it does.
  std::thread::id running_thread_ ABSL_GUARDED_BY(mutex_);
  bool running_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_CANCELLATION_H_
