#include "internal/budget/handler_admission.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "gtest/gtest.h"
#include "internal/sched/condition.h"
#include "internal/sched/offload.h"
#include "internal/sched/testing/gate.h"
#include "internal/sched/worker_pool.h"

namespace vornal::budget {
namespace {

using Clock = std::chrono::steady_clock;

template <class Pred>
bool WithinTenSeconds(Pred pred) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

using sched::testing::Gate;

// On a pool of one thread, handlers that wait give the thread back to the others, yet count
// as running until they end: the process bound holds for handlers parked or not, and a
// blocking call of a handler runs in place, on its own thread.
TEST(HandlerAdmissionTest, AWaitingHandlerHoldsNoThreadButKeepsItsPlace) {
  Gate gate;
  sched::WorkerPool::Options one;
  one.max_threads = 1;
  std::optional<sched::WorkerPool> pool(std::in_place, one);
  HandlerAdmission admission(*pool, {.max_running = 4, .max_queued = 8, .caller_running = 4});
  // Whatever failed, the handlers end before the admission they return to.
  absl::Cleanup drain = [&] {
    gate.Open();
    pool.reset();
  };
  for (uint64_t caller = 1; caller <= 3; ++caller) {
    ASSERT_TRUE(admission.Submit(caller, [&gate] { gate.Pass(); }));
  }
  ASSERT_TRUE(WithinTenSeconds([&] { return gate.waiting.load() == 3; }));
  EXPECT_EQ(admission.RunningForTest(), 3u);

  std::atomic<bool> served{false};
  std::atomic<bool> in_place{false};
  ASSERT_TRUE(admission.Submit(4, [&] {
    const std::thread::id here = std::this_thread::get_id();
    in_place = sched::Offload([] { return std::this_thread::get_id(); }) == here;
    served = true;
  }));
  EXPECT_TRUE(WithinTenSeconds([&] { return served.load(); }))
      << "the waiting handlers held the thread";
  EXPECT_TRUE(in_place.load());

  // A fourth waiting handler fills the bound: the next one waits its turn.
  ASSERT_TRUE(admission.Submit(5, [&gate] { gate.Pass(); }));
  ASSERT_TRUE(WithinTenSeconds([&] { return gate.waiting.load() == 4; }));
  std::atomic<bool> last{false};
  ASSERT_TRUE(admission.Submit(6, [&last] { last = true; }));
  EXPECT_EQ(admission.RunningForTest(), 4u);
  EXPECT_EQ(admission.QueuedForTest(), 1u);
  EXPECT_FALSE(last.load());

  gate.Open();
  EXPECT_TRUE(WithinTenSeconds([&] { return last.load(); }));
  EXPECT_TRUE(WithinTenSeconds([&] { return admission.RunningForTest() == 0; }));
  EXPECT_EQ(admission.QueuedForTest(), 0u);
}

// Where parked handlers give their places back, handlers waiting on a pool of one thread
// hold none of the bound: past it the others still run, and each waiting one goes on, ahead
// of newly admitted ones, once woken.
TEST(HandlerAdmissionTest, AParkedHandlerGivesItsPlaceBack) {
  Gate gate;
  sched::WorkerPool::Options one;
  one.max_threads = 1;
  std::optional<sched::WorkerPool> pool(std::in_place, one);
  HandlerAdmission admission(*pool, {.max_running = 2, .max_queued = 8, .parked_give_place = true});
  absl::Cleanup drain = [&] {
    gate.Open();
    pool.reset();
  };
  std::atomic<int> ended{0};
  for (uint64_t caller = 1; caller <= 4; ++caller) {
    ASSERT_TRUE(admission.Submit(caller, [&gate, &ended] {
      gate.Pass();
      ended.fetch_add(1);
    }));
  }
  ASSERT_TRUE(WithinTenSeconds([&] { return gate.waiting.load() == 4; }))
      << "parked handlers kept their places";
  EXPECT_EQ(admission.RunningForTest(), 0u);
  std::atomic<bool> served{false};
  ASSERT_TRUE(admission.Submit(5, [&served] { served = true; }));
  EXPECT_TRUE(WithinTenSeconds([&] { return served.load(); }));

  gate.Open();
  EXPECT_TRUE(WithinTenSeconds([&] { return ended.load() == 4; }));
  EXPECT_TRUE(WithinTenSeconds([&] { return admission.RunningForTest() == 0; }));
  EXPECT_EQ(admission.QueuedForTest(), 0u);
}

// A caller alone runs on every place but the reserve; a caller that arrives then is served
// from the reserve at once, and once others wait the first caller's ended handlers make room
// for theirs instead of its own.
TEST(HandlerAdmissionTest, PlacesAreSharedFairly) {
  Gate gate;
  std::optional<sched::WorkerPool> pool(std::in_place, sched::WorkerPool::Options());
  HandlerAdmission admission(*pool, {.max_running = 16, .max_queued = 64, .caller_running = 16});
  absl::Cleanup drain = [&] {
    gate.Open();
    pool.reset();
  };
  std::atomic<int> second{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(admission.Submit(1, [&gate] { gate.Pass(); }));
  ASSERT_TRUE(WithinTenSeconds([&] { return gate.waiting.load() == 14; }));
  EXPECT_EQ(admission.QueuedForTest(), 6u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(admission.Submit(2, [&gate, &second] {
      second.fetch_add(1);
      gate.Pass();
    }));
  }
  // The reserve's one place for a newcomer.
  ASSERT_TRUE(WithinTenSeconds([&] { return second.load() == 1; }));
  EXPECT_EQ(admission.RunningForTest(), 15u);
  gate.Open();
  EXPECT_TRUE(WithinTenSeconds([&] { return second.load() == 3; }));
  EXPECT_TRUE(WithinTenSeconds([&] { return admission.RunningForTest() == 0; }));
}

// Callers that came while the reserve was their only room wait with nothing running for them
// to end: the places a caller's ended handlers free go to them, fewest running first, instead of
// staying empty.
TEST(HandlerAdmissionTest, FreedPlacesGoToTheCallersThatRunFewest) {
  Gate first;
  Gate others;
  std::optional<sched::WorkerPool> pool(std::in_place, sched::WorkerPool::Options());
  HandlerAdmission admission(*pool, {.max_running = 16, .max_queued = 64, .caller_running = 16});
  absl::Cleanup drain = [&] {
    first.Open();
    others.Open();
    pool.reset();
  };
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(admission.Submit(1, [&first] { first.Pass(); }));
  ASSERT_TRUE(WithinTenSeconds([&] { return first.waiting.load() == 14; }));
  std::atomic<int> ran[2] = {0, 0};
  for (int caller = 0; caller < 2; ++caller) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(admission.Submit(2 + caller, [&others, &ran, caller] {
        ran[caller].fetch_add(1);
        others.Pass();
      }));
    }
    // Each takes a newcomer's place of the reserve and waits for the rest.
    ASSERT_TRUE(WithinTenSeconds([&] { return ran[caller].load() == 1; }));
  }
  EXPECT_EQ(admission.RunningForTest(), 16u);
  EXPECT_EQ(admission.QueuedForTest(), 4u);
  first.Open();
  EXPECT_TRUE(WithinTenSeconds([&] { return ran[0].load() == 3 && ran[1].load() == 3; }))
      << ran[0].load() << " and " << ran[1].load() << " ran";
}

}  // namespace
}  // namespace vornal::budget
