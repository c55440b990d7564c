#include "internal/sched/offload.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "internal/sched/caller.h"
#include "internal/sched/condition.h"
#include "internal/sched/fiber.h"
#include "internal/sched/spin_budget.h"
#include "internal/sched/worker_pool.h"

namespace vornal::sched {

size_t OffloadThreads() { return static_cast<size_t>(std::clamp(8 * AvailableCores(), 32, 128)); }

size_t OffloadUserShare() { return std::max<size_t>(1, OffloadThreads() / 4); }

namespace offload_internal {
namespace {

// The blocking pool's turns per user: one user's calls hold at most its share of the pool's
// threads (running or queued for one); the user's further calls wait in its own line, in
// order, each entering the pool when one of its running calls returned. So a user whose calls
// are slow, however many streams make them, leaves the rest of the pool to the others.
// Calls with no caller (the server's own work) go to the pool at once.
class UserTurns {
 public:
  UserTurns(WorkerPool& pool, size_t share) : pool_(pool), share_(share) {}

  void Submit(CallerId caller, WorkerPool::Task task) {
    if (caller == nullptr || caller->empty()) {
      pool_.Submit(std::move(task));
      return;
    }
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      Line& line = lines_[*caller];
      if (line.running >= share_) {
        line.waiting.push_back(std::move(task));
        return;
      }
      ++line.running;
    }
    Start(std::move(caller), std::move(task));
  }

 private:
  struct Line {
    size_t running = 0;
    std::deque<WorkerPool::Task> waiting;
  };

  void Start(CallerId caller, WorkerPool::Task task) {
    pool_.Submit([this, caller = std::move(caller), task = std::move(task)]() mutable {
      {
        const CallerScope scope(caller);
        std::move(task)();
      }
      Done(std::move(caller));
    });
  }

  // One of the caller's calls returned: its turn goes to the caller's next waiting call.
  void Done(CallerId caller) {
    WorkerPool::Task next;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto line = lines_.find(*caller);
      if (line == lines_.end()) return;
      if (line->second.waiting.empty()) {
        if (--line->second.running == 0) lines_.erase(line);
        return;
      }
      next = std::move(line->second.waiting.front());
      line->second.waiting.pop_front();
    }
    Start(std::move(caller), std::move(next));
  }

  WorkerPool& pool_;
  const size_t share_;
  std::mutex mutex_;
  // The users with calls running or waiting.
  absl::flat_hash_map<std::string, Line> lines_ ABSL_GUARDED_BY(mutex_);
};

UserTurns& BlockingTurns() {
  // Never destroyed, as the pool it feeds.
  static UserTurns* const turns = new UserTurns(BlockingPool(), OffloadUserShare());
  return *turns;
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
    BlockingTurns().Submit(CaptureCaller(), std::move(task));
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
