#ifndef VORNAL_INTERNAL_SCHED_TESTING_GATE_H_
#define VORNAL_INTERNAL_SCHED_TESTING_GATE_H_

#include <atomic>
#include <mutex>

#include "internal/sched/condition.h"

namespace vornal::sched::testing {

// A gate that fibers and handlers wait at (parked, on a fiber) until it opens; for tests.
struct Gate {
  std::mutex mutex;
  Condition opened;
  bool open = false;
  std::atomic<int> waiting{0};

  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    waiting.fetch_add(1);
    opened.Wait(lock, [this] { return open; });
  }
  void Open() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    opened.NotifyAll();
  }
};

}  // namespace vornal::sched::testing

#endif  // VORNAL_INTERNAL_SCHED_TESTING_GATE_H_
