/*
 * Decides whether a thread may poll, using two process-wide counters: enough handlers at work
 * refuse new pollers, and a compare-and-swap keeps the pollers within the limit.
 */
#include "internal/sched/spin_budget.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vornal::sched {
namespace {

std::atomic<int> spinners{0};
// Handlers at work (ServingScope).
std::atomic<int> serving{0};

}  // namespace

int AvailableCores() {
  static const int cores = []() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }();
  return cores;
}

int SpinBudget::Limit() {
  // With 8 cores the limit is 4; with 3 it is 0, so the loop in TryAcquire never runs.
  static const int limit = AvailableCores() >= 4 ? AvailableCores() / 2 : 0;
  return limit;
}

bool SpinBudget::TryAcquire() {
  if (serving.load(std::memory_order_relaxed) >= AvailableCores()) return false;
  int now = spinners.load(std::memory_order_relaxed);
  while (now < Limit()) {
    // A failed exchange reloads `now`, so the limit is checked again before each retry.
    if (spinners.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void SpinBudget::Release() { spinners.fetch_sub(1, std::memory_order_relaxed); }

ServingScope::ServingScope() { serving.fetch_add(1, std::memory_order_relaxed); }

ServingScope::~ServingScope() { serving.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace vornal::sched
