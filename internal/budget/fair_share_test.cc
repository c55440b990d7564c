#include "internal/budget/fair_share.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/sched/cancellation.h"
#include "internal/sched/timer_thread.h"

namespace vornal::budget {
namespace {

using Clock = FairShare::Clock;

FairShare::Config Config(size_t capacity, size_t reserve, size_t newcomer_bound) {
  FairShare::Config config;
  config.capacity = capacity;
  config.reserve = reserve;
  config.newcomer_bound = newcomer_bound;
  return config;
}

// Takes units one at a time until the share refuses; returns how many it took.
size_t TakeAll(FairShare& share, HolderId holder) {
  size_t taken = 0;
  while (share.TryAcquire(holder)) ++taken;
  return taken;
}

bool Eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A holder alone takes everything but the reserve; a newcomer still gets the reserve's
// small part at once, and more than that only as the first holder gives units back.
TEST(FairShareTest, AHolderAloneTakesAllButTheReserveAndANewcomerIsServedAtOnce) {
  FairShare share(Config(16, 2, 1));
  EXPECT_EQ(TakeAll(share, 1), 14u);
  EXPECT_EQ(share.FairPart(1), 14u);
  EXPECT_TRUE(share.TryAcquire(2));
  EXPECT_FALSE(share.TryAcquire(2));
  EXPECT_TRUE(share.TryAcquire(3));
  EXPECT_FALSE(share.TryAcquire(4));
  EXPECT_EQ(share.held(), 16u);
}

// Parts that do not divide the units evenly still leave none idle while holders wait: of four
// holders of five units, each waiting for more, the one with two frees one, and another is
// granted it (rounded down, each part would be one and the unit would stay free).
TEST(FairShareTest, UnevenPartsLeaveNoUnitIdleWhileHoldersWait) {
  sched::TimerThread timers;
  FairShare share(Config(5, 0, 1), &timers);
  ASSERT_TRUE(share.TryAcquire(1, 2));
  for (const HolderId holder : {2, 3, 4}) ASSERT_TRUE(share.TryAcquire(holder));
  std::atomic<int> granted{0};
  for (const HolderId holder : {1, 2, 3, 4}) {
    ASSERT_TRUE(share.Enqueue(
        holder, 1, [&granted] { ++granted; }, 64));
  }
  share.Release(1);
  EXPECT_EQ(granted.load(), 1);
  EXPECT_EQ(share.held(), 5u);
}

// The standard shape's reserve seats one unit a newcomer, as many newcomers as it has units:
// after a holder that took all it could alone, eight newcomers that each ask for two are each
// served one at once.
TEST(FairShareTest, TheReserveSeatsANewcomerOnEachOfItsUnits) {
  FairShare share(FairShare::Shaped(64));
  EXPECT_EQ(TakeAll(share, 1), 56u);
  for (HolderId newcomer = 2; newcomer < 10; ++newcomer) {
    EXPECT_TRUE(share.TryAcquire(newcomer)) << "newcomer " << newcomer;
    EXPECT_FALSE(share.TryAcquire(newcomer)) << "newcomer " << newcomer;
  }
  EXPECT_EQ(share.held(), 64u);
}

// Under contention the releases go to the holder with the least, until each holds its fair
// part of what is not reserved; the large holder gets nothing back meanwhile.
TEST(FairShareTest, ReleasesGoFewestHeldFirstUntilTheSharesAreEven) {
  sched::TimerThread timers;
  FairShare share(Config(8, 0, 1), &timers);
  ASSERT_EQ(TakeAll(share, 1), 8u);
  std::atomic<int> granted2{0};
  std::atomic<int> granted1{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(share.Enqueue(
        2, 1, [&granted2] { ++granted2; }, 64));
    ASSERT_TRUE(share.Enqueue(
        1, 1, [&granted1] { ++granted1; }, 64));
  }
  for (int i = 0; i < 4; ++i) share.Release(1);
  EXPECT_EQ(granted2.load(), 4);
  EXPECT_EQ(granted1.load(), 0);
  EXPECT_EQ(share.HeldBy(1), 4u);
  EXPECT_EQ(share.HeldBy(2), 4u);
  // Now even: the next release of either goes to whoever holds less after it.
  share.Release(2);
  EXPECT_EQ(granted2.load(), 5);
  share.Release(1);
  EXPECT_EQ(granted1.load(), 1);
}

// Holders that each hold a unit and wait for more, with waiters that came long before: a
// newcomer that waits holding nothing gets the next unit freed, not the holder that freed it,
// and the holders that hold as much are then served in turn.
TEST(FairShareTest, AHolderThatFreesAUnitLinesUpBehindThoseThatHoldAsLittle) {
  sched::TimerThread timers;
  FairShare share(Config(2, 0, 1), &timers);
  ASSERT_TRUE(share.TryAcquire(1));
  ASSERT_TRUE(share.TryAcquire(2));
  std::vector<HolderId> served;
  for (int i = 0; i < 2; ++i) {
    for (const HolderId holder : {1, 2}) {
      ASSERT_TRUE(share.Enqueue(
          holder, 1, [&served, holder] { served.push_back(holder); }, 64));
    }
  }
  ASSERT_TRUE(share.Enqueue(
      3, 1, [&served] { served.push_back(3); }, 64));
  share.Release(1);
  EXPECT_EQ(served, std::vector<HolderId>({3}));
  // Holder 1 has waited holding nothing since before holder 2 freed its unit: it goes first.
  share.Release(2);
  EXPECT_EQ(served, std::vector<HolderId>({3, 1}));
  // Then holder 2, which holds nothing, before holder 1, which holds one again.
  share.Release(3);
  EXPECT_EQ(served, std::vector<HolderId>({3, 1, 2}));
}

// Each release wakes exactly the waiter it serves: no broadcast, however many wait.
TEST(FairShareTest, AReleaseWakesOneWaiter) {
  sched::TimerThread timers;
  FairShare share(Config(4, 0, 1), &timers);
  ASSERT_EQ(TakeAll(share, 1), 4u);
  constexpr int kWaiters = 64;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&share, &done, i] {
      const HolderId holder = 100 + static_cast<HolderId>(i % 8);
      if (share.Acquire(holder, 1, Clock::now() + std::chrono::seconds(20))) {
        ++done;
        share.Release(holder);
      }
    });
  }
  ASSERT_TRUE(Eventually([&share] { return share.waiting() == kWaiters; }));
  const uint64_t before = share.WakeupsForTest();
  share.Release(1);
  ASSERT_TRUE(Eventually([&done] { return done.load() >= 1; }));
  EXPECT_GE(share.WakeupsForTest() - before, 1u);
  for (int i = 0; i < 3; ++i) share.Release(1);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(done.load(), kWaiters);
  // One wake-up per grant: every waiter was woken once.
  EXPECT_EQ(share.WakeupsForTest() - before, static_cast<uint64_t>(kWaiters));
  EXPECT_EQ(share.held(), 0u);
}

// A wait ends at its deadline, or once its caller left, holding nothing; its place in line
// goes to the others, and a caller that left before it asked waits not at all.
TEST(FairShareTest, AWaitEndsAtItsDeadlineOrWhenItsCallerLeaves) {
  sched::TimerThread timers;
  FairShare share(Config(2, 0, 1), &timers);
  ASSERT_EQ(TakeAll(share, 1), 2u);
  const auto start = Clock::now();
  EXPECT_FALSE(share.Acquire(2, 1, start + std::chrono::milliseconds(50)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(share.waiting(), 0u);
  EXPECT_EQ(share.HeldBy(2), 0u);
  EXPECT_FALSE(share.Acquire(2, 3, Clock::now() + std::chrono::seconds(5)));

  sched::Cancellation gone;
  gone.Cancel();
  EXPECT_FALSE(share.Acquire(2, 1, Clock::time_point::max(), gone));
  sched::Cancellation leaving;
  std::atomic<int> outcome{0};  // 0 waiting, 1 granted, 2 left
  std::thread waiter(
      [&] { outcome = share.Acquire(2, 1, Clock::time_point::max(), leaving) ? 1 : 2; });
  ASSERT_TRUE(Eventually([&share] { return share.waiting() == 1; }));
  leaving.Cancel();
  waiter.join();
  EXPECT_EQ(outcome.load(), 2);
  EXPECT_EQ(share.waiting(), 0u);
  // The line is empty again: the next release is free for whoever asks.
  share.Release(1);
  EXPECT_TRUE(share.TryAcquire(3));
}

// Queued continuations: a holder alone fills most of the waiting places, another still finds
// some, and a holder past its part of them is refused while others wait.
TEST(FairShareTest, WaitingPlacesAreSharedToo) {
  FairShare share(Config(1, 0, 1));
  ASSERT_TRUE(share.TryAcquire(9));
  size_t queued = 0;
  while (share.Enqueue(
      1, 1, [] {}, 64))
    ++queued;
  EXPECT_EQ(queued, 56u);
  EXPECT_TRUE(share.Enqueue(
      2, 1, [] {}, 64));
  EXPECT_TRUE(share.Enqueue(
      2, 1, [] {}, 64));
  EXPECT_FALSE(share.Enqueue(
      1, 1, [] {}, 64));
}

// Bytes: a large request that does not fit yet is not passed by a holder that holds as much.
TEST(FairShareTest, LargeRequestsAreNotStarvedBySmallOnes) {
  sched::TimerThread timers;
  FairShare share(Config(100, 0, 1), &timers);
  ASSERT_TRUE(share.TryAcquire(1, 60));
  std::atomic<bool> big{false};
  ASSERT_TRUE(share.Enqueue(
      2, 50, [&big] { big = true; }, 1000));
  EXPECT_FALSE(share.TryAcquire(3, 10));
  share.Release(1, 20);
  EXPECT_TRUE(big.load());
}

}  // namespace
}  // namespace vornal::budget
