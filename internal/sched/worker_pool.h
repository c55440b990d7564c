#ifndef VORNAL_INTERNAL_SCHED_WORKER_POOL_H_
#define VORNAL_INTERNAL_SCHED_WORKER_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/time/time.h"

namespace vornal::sched {

// A cached thread pool: every submitted task runs at once on a thread of its
// own, so tasks may block for as long as they like (a request handler, a
// long-lived stream). An idle thread is reused when there is one (the most
// recently idle first); otherwise a new thread is started. Threads that stay
// idle for `idle_timeout` end.
//
// A task that throws is logged (see RunGuarded) and its thread goes on to
// the next task.
//
// A task runs as the caller (sched::CurrentCaller) of the code that submitted it.
//
// Thread safety: Submit may be called from any thread, also from tasks. The
// destructor waits for every running task to return.
class WorkerPool {
 public:
  using Task = absl::AnyInvocable<void() &&>;

  struct Options {
    // Stack size of each thread. Tasks must not recurse deeply; the guard
    // page turns an overflow into a crash, never into corruption.
    size_t stack_size = 256 * 1024;
    // How long an idle thread waits for work before it ends.
    absl::Duration idle_timeout = absl::Seconds(60);
    // How long a thread that just became idle keeps polling for the next
    // task before it sleeps. Waking a sleeping thread costs far more than
    // this on busy servers (and on virtual machines in particular).
    absl::Duration spin = absl::Microseconds(50);
    // Most threads at once; 0 for no bound. Past it, Submit queues the task
    // for the next thread that becomes idle and TrySubmit refuses it, so
    // only tasks that never wait for one another belong on a bounded pool.
    size_t max_threads = 0;
  };

  WorkerPool();
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on an idle thread or a new one. When no thread can be
  // started (the system's limit), the task waits for the next thread that
  // becomes idle.
  void Submit(Task task);
  // Like Submit, but when no thread is idle and none can be started, returns
  // false (and drops `task`) instead of queuing it.
  bool TrySubmit(Task task);
  // Like TrySubmit, but a task that no thread takes stays with the caller.
  bool TryHand(Task& task);

  size_t ThreadCountForTest() const;
  size_t IdleCountForTest() const;

 private:
  struct Worker;

  static void* ThreadMain(void* arg);
  void Run(Worker* worker);
  // Gives `task` to an idle or a new thread (the lock of mutex_ may be
  // released on success); on failure leaves `task` as it was, still locked.
  bool Hand(Task& task, std::unique_lock<std::mutex>& lock);
  // Starts a thread for `task`; on failure leaves `task` as it was.
  bool StartThread(Task& task) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const Options options_;
  mutable std::mutex mutex_;
  // Idle workers, the most recently idle last.
  std::vector<Worker*> idle_ ABSL_GUARDED_BY(mutex_);
  // Tasks no thread could take yet.
  std::deque<Task> backlog_ ABSL_GUARDED_BY(mutex_);
  size_t threads_ ABSL_GUARDED_BY(mutex_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  std::condition_variable all_done_;
};

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_WORKER_POOL_H_
