#include "internal/sched/offload.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "internal/sched/condition.h"
#include "internal/sched/fiber.h"
#include "internal/sched/spin_budget.h"
#include "internal/sched/worker_pool.h"

namespace vornal::sched {

size_t OffloadThreads() { return static_cast<size_t>(std::clamp(8 * AvailableCores(), 32, 128)); }

namespace {

std::atomic<OffloadTurns*> installed_turns{nullptr};

}  // namespace

void SetOffloadTurns(OffloadTurns* turns) {
  installed_turns.store(turns, std::memory_order_release);
}

namespace offload_internal {
namespace {

// Hands `task` to the blocking pool through the installed turns: it runs as `caller`, and its
// thread goes back to the turns once it returned.
void SubmitInTurn(WorkerPool& pool, CallerId caller, WorkerPool::Task task) {
  OffloadTurns* const turns = installed_turns.load(std::memory_order_acquire);
  if (turns == nullptr) {
    pool.Submit(std::move(task));
    return;
  }
  turns->Enter(caller, [&pool, turns, caller, task = std::move(task)]() mutable {
    // `start` may run on the thread of another caller's call: the task takes its own.
    pool.Submit([turns, caller = std::move(caller), task = std::move(task)]() mutable {
      {
        const CallerScope scope(caller);
        std::move(task)();
      }
      turns->Leave(caller);
    });
  });
}

}  // namespace

WorkerPool& BlockingPool() {
  // Never destroyed: a call may still be running when the process exits.
  static WorkerPool* const pool = [] {
    WorkerPool::Options options;
    options.max_threads = OffloadThreads();
    return new WorkerPool(options);
  }();
  return *pool;
}

bool OnFiber() {
  const Fiber* fiber = Fiber::Current();
  return fiber != nullptr && fiber->blocking() == Fiber::Blocking::kOffloaded;
}

void RunOnPool(WorkerPool& pool, absl::FunctionRef<void()> work) {
  std::mutex mutex;
  Condition returned;
  bool done = false;
  std::exception_ptr thrown;
  WorkerPool::Task task = [&] {
    // What the call throws is the waiting fiber's to handle, as if the call had run in place:
    // thrown here it would end the process.
    try {
      work();
    } catch (...) {
      thrown = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    done = true;
    // Under the lock: the fiber, woken, cannot leave (and end these locals) before it is
    // released.
    returned.NotifyAll();
  };
  if (&pool == &BlockingPool()) {
    SubmitInTurn(pool, CaptureCaller(), std::move(task));
  } else {
    pool.Submit(std::move(task));
  }
  std::unique_lock<std::mutex> lock(mutex);
  returned.Wait(lock, [&done]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return done; });
  lock.unlock();
  // Thrown again on the fiber's own thread, past its last park.
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace offload_internal
}  // namespace vornal::sched
