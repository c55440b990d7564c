#include "cmd/api/app/sandbox_waits.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "absl/functional/function_ref.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/sched/condition.h"
#include "pkg/lua/large_stack.h"

namespace vornal::app {
namespace {

// Waits longer than this are waited in turns of it, so that a far deadline cannot overflow the
// steady clock.
constexpr absl::Duration kLongestWait = absl::Hours(24);

class ConditionWaiter final : public lua::Waiter {
 public:
  explicit ConditionWaiter(sched::TimerService& timers) : timers_(timers) {}

  bool WaitUntil(std::unique_lock<std::mutex>& lock, absl::Time deadline,
                 absl::FunctionRef<bool()> done) override {
    if (deadline == absl::InfiniteFuture()) {
      condition_.Wait(lock, done);
      return true;
    }
    while (!done()) {
      const absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) return false;
      const sched::Condition::Clock::time_point until =
          sched::Condition::Clock::now() + absl::ToChronoNanoseconds(std::min(left, kLongestWait));
      if (condition_.WaitUntil(lock, timers_, until, done)) return true;
    }
    return true;
  }

  void NotifyAll() override { condition_.NotifyAll(); }

 private:
  sched::TimerService& timers_;
  sched::Condition condition_;
};

}  // namespace

void ParkSandboxWaits(sched::TimerService& timers) {
  lua::SetWaiterFactory([&timers] { return std::make_unique<ConditionWaiter>(timers); });
}

}  // namespace vornal::app
