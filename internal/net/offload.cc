#include "internal/net/offload.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "internal/net/condition.h"
#include "internal/net/fiber.h"
#include "internal/net/spin_budget.h"
#include "internal/net/worker_pool.h"

namespace vornal::net {
namespace {

WorkerPool& BlockingPool() {
  // Never destroyed: a call may still be running when the process exits.
  static WorkerPool* const pool = [] {
    WorkerPool::Options options;
    options.max_threads = OffloadThreads();
    return new WorkerPool(options);
  }();
  return *pool;
}

}  // namespace

size_t OffloadThreads() { return static_cast<size_t>(std::clamp(8 * AvailableCores(), 32, 128)); }

namespace offload_internal {

bool OnFiber() {
  const Fiber* fiber = Fiber::Current();
  return fiber != nullptr && fiber->blocking() == Fiber::Blocking::kOffloaded;
}

void RunOnBlockingPool(absl::FunctionRef<void()> work) {
  std::mutex mutex;
  Condition returned;
  bool done = false;
  std::exception_ptr thrown;
  BlockingPool().Submit([&] {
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
  });
  std::unique_lock<std::mutex> lock(mutex);
  returned.Wait(lock, [&done]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return done; });
  lock.unlock();
  // Thrown again on the fiber's own thread, past its last park.
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace offload_internal
}  // namespace vornal::net
