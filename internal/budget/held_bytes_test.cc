#include "internal/budget/held_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "internal/sched/fiber.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"

namespace vornal::budget {
namespace {

constexpr size_t kMiB = 1024 * 1024;
using Clock = HeldCharge::Clock;

bool Eventually(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts the timers armed, and arms them on a timer thread.
class CountingTimers : public sched::TimerService {
 public:
  Id After(absl::Duration delay, Callback callback) override {
    ++armed_;
    return timers_.After(delay, std::move(callback));
  }
  Id Every(absl::Duration period, Callback callback) override {
    ++armed_;
    return timers_.Every(period, std::move(callback));
  }
  bool Cancel(Id id) override { return timers_.Cancel(id); }
  int armed() const { return armed_.load(); }

 private:
  sched::TimerThread timers_;
  std::atomic<int> armed_{0};
};

// 64 MiB: 56 MiB for an owner alone, a reserve of 8 MiB granted 2 MiB at most an owner.
constexpr size_t kSmall = 64 * kMiB;

// Fills the reserve: four newcomers, each holding all a newcomer may, plain charges that are never
// taken back.
void FillReserve(HeldBytes& budget, std::vector<std::unique_ptr<HeldCharge>>& reserve) {
  for (int i = 0; i < 4; ++i) {
    reserve.push_back(
        std::make_unique<HeldCharge>(budget, HeldOwnerOfAccount(absl::StrCat("newcomer", i))));
    ASSERT_TRUE(reserve.back()->TryResize(budget.newcomer_bound()));
  }
}

// Fills the budget: `big` holds all but the reserve, four newcomers the reserve.
void Fill(HeldBytes& budget, HeldCharge& big, std::vector<std::unique_ptr<HeldCharge>>& reserve) {
  ASSERT_TRUE(big.TryResize(budget.owner_share()));
  FillReserve(budget, reserve);
  ASSERT_EQ(budget.held(), budget.total());
}

TEST(HeldBytes, AnOwnerAloneTakesAllButTheReserveAndTheTotalIsNeverPassed) {
  HeldBytes budget({.total = 256 * kMiB});
  EXPECT_EQ(budget.owner_share(), 224 * kMiB);
  EXPECT_EQ(budget.newcomer_bound(), 8 * kMiB);
  HeldCharge a(budget, "account a");
  HeldCharge a2(budget, "account a");
  // One owner, on any number of charges (and connections), takes all but the reserve.
  EXPECT_TRUE(a.TryResize(200 * kMiB));
  EXPECT_TRUE(a2.TryResize(24 * kMiB));
  EXPECT_FALSE(a2.TryResize(25 * kMiB));
  EXPECT_EQ(budget.HeldBy("account a"), 224 * kMiB);

  // Newcomers are served from the reserve at once, a small bound each, and however many
  // owners come (rotating addresses) the total granted stays within the budget.
  std::vector<std::unique_ptr<HeldCharge>> others;
  size_t granted = 0;
  for (int i = 0; i < 100; ++i) {
    others.push_back(std::make_unique<HeldCharge>(
        budget, HeldOwnerOfAddress(absl::StrCat("127.0.", i / 250, ".", 2 + i % 250, ":80"))));
    if (others.back()->TryResize(8 * kMiB)) ++granted;
    EXPECT_FALSE(others.back()->TryResize(8 * kMiB + 1));
  }
  EXPECT_EQ(granted, 4u);
  EXPECT_EQ(budget.held(), 256 * kMiB);
  EXPECT_EQ(budget.TakePeak(), 256 * kMiB);

  // Shrinking always works and frees room for the others.
  EXPECT_TRUE(a.TryResize(100 * kMiB));
  EXPECT_EQ(budget.held(), 156 * kMiB);
  EXPECT_TRUE(others[10]->TryResize(50 * kMiB));
  others.clear();
  EXPECT_EQ(budget.held(), 124 * kMiB);
}

TEST(HeldBytes, AWaitEndsWhenBytesComeFreeAndMovesWithItsOwner) {
  HeldBytes budget({.total = 128 * kMiB});
  auto first = std::make_unique<HeldCharge>(budget, "address 127.0.0.2");
  ASSERT_TRUE(first->TryResize(budget.owner_share()));
  HeldCharge second(budget, "address 127.0.0.2");
  std::thread release([&] {
    ASSERT_TRUE(Eventually([&] { return budget.waiting() != 0; }));
    first.reset();
  });
  EXPECT_TRUE(second.ResizeWithin(16 * kMiB, Clock::now() + std::chrono::seconds(5), nullptr));
  release.join();
  EXPECT_FALSE(second.ResizeWithin(budget.owner_share() + 1, Clock::time_point::max(), nullptr));
  HeldCharge third(budget, "address 127.0.0.2");
  EXPECT_TRUE(third.TryResize(budget.owner_share() - 16 * kMiB));
  EXPECT_FALSE(second.ResizeWithin(17 * kMiB, Clock::now(), nullptr));
  EXPECT_FALSE(second.ResizeWithin(17 * kMiB, Clock::time_point::max(), [] { return true; }));
  EXPECT_EQ(second.bytes(), 16 * kMiB);

  // The account's share cannot grant 16 MiB at once beside the address's (its newcomer bound
  // is 4 MiB): the bytes stay the address's until the charge holds nothing.
  second.SetOwner(HeldOwnerOfAccount("u1"));
  EXPECT_EQ(budget.HeldBy("address 127.0.0.2"), budget.owner_share());
  EXPECT_EQ(budget.HeldBy("account u1"), 0u);
  second.Release(16 * kMiB);
  EXPECT_TRUE(second.TryResize(4 * kMiB));
  EXPECT_EQ(budget.HeldBy("address 127.0.0.2"), budget.owner_share() - 16 * kMiB);
  EXPECT_EQ(budget.HeldBy("account u1"), 4 * kMiB);
  // A share that grants the bytes now takes them at once.
  ASSERT_TRUE(third.TryResize(0));
  second.SetOwner(HeldOwnerOfAccount("u2"));
  EXPECT_EQ(budget.HeldBy("account u1"), 0u);
  EXPECT_EQ(budget.HeldBy("account u2"), 4 * kMiB);
  EXPECT_EQ(budget.held(), 4 * kMiB);
}

// A waiter that the reserve cannot serve has answers of the holder that holds the most taken
// back: those stalled the longest first, only as many as cover its wait, and none whose bytes
// left within the last half second.
TEST(HeldBytes, AWaiterTakesBackTheLongestStalledAnswersOfTheLargestHolder) {
  HeldBytes budget({.total = kSmall});
  std::mutex mu;
  std::vector<int> ended;
  std::vector<std::unique_ptr<HeldCharge>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::make_unique<HeldCharge>(budget, HeldOwnerOfAccount("big")));
    answers.back()->SetReclaim([&mu, &ended, i] {
      const std::lock_guard<std::mutex> lock(mu);
      ended.push_back(i);
    });
    ASSERT_TRUE(answers.back()->TryResize(budget.owner_share() / 8));
  }
  // Plain charges of other holders fill the rest: they are never taken back.
  std::vector<std::unique_ptr<HeldCharge>> others;
  FillReserve(budget, others);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  // Answers whose bytes just left are not stalled; the first is the one stalled the longest.
  for (int i = 1; i < 8; ++i) answers[i]->Release(1);
  answers[0]->Release(0);

  HeldCharge victim(budget, HeldOwnerOfAccount("victim"));
  std::thread reset([&] {
    ASSERT_TRUE(Eventually([&] {
      const std::lock_guard<std::mutex> lock(mu);
      return !ended.empty();
    }));
    answers[0].reset();
  });
  EXPECT_TRUE(victim.ResizeWithin(budget.newcomer_bound(), Clock::now() + std::chrono::seconds(5),
                                  nullptr));
  reset.join();
  const std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(ended, std::vector<int>{0});
  EXPECT_EQ(budget.ReclaimedForTest(), 1u);
}

// A charge that holds no more than its floor (a handler's gate, while the handler works) is no
// answer stalled on its peer, however long it holds it: nothing is taken back for a waiter.
TEST(HeldBytes, AChargeWithinItsFloorIsNeverTakenBack) {
  HeldBytes budget({.total = kSmall});
  std::atomic<int> ended{0};
  HeldCharge working(budget, HeldOwnerOfAccount("big"));
  working.SetReclaim([&ended] { ++ended; }, budget.owner_share());
  ASSERT_TRUE(working.TryResize(budget.owner_share()));
  std::vector<std::unique_ptr<HeldCharge>> others;
  FillReserve(budget, others);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  HeldCharge victim(budget, HeldOwnerOfAccount("victim"));
  EXPECT_FALSE(victim.ResizeWithin(budget.newcomer_bound(),
                                   Clock::now() + std::chrono::milliseconds(300), nullptr));
  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(budget.ReclaimedForTest(), 0u);
}

TEST(HeldBytes, BytesCountedPastTheShareAreADebtTheirHolderWaitsOut) {
  HeldBytes budget({.total = kSmall});
  HeldCharge big(budget, "account big");
  std::vector<std::unique_ptr<HeldCharge>> reserve;
  Fill(budget, big, reserve);
  // What cannot wait is counted past the budget, and says it did not fit.
  HeldCharge late(budget, "account late");
  late.Add(4 * kMiB);
  EXPECT_EQ(late.bytes(), 4 * kMiB);
  EXPECT_EQ(budget.held(), kSmall + 4 * kMiB);
  EXPECT_EQ(budget.HeldBy("account late"), 4 * kMiB);
  EXPECT_FALSE(late.Fits());
  EXPECT_FALSE(late.WaitWithinShares(Clock::now(), nullptr));
  // Its holder waits in line for the debt, and is granted it when the big owner gives back.
  std::thread release([&] {
    ASSERT_TRUE(Eventually([&] { return budget.waiting() == 4 * kMiB; }));
    big.TryResize(budget.owner_share() - 16 * kMiB);
  });
  EXPECT_TRUE(late.WaitWithinShares(Clock::now() + std::chrono::seconds(5), nullptr));
  release.join();
  EXPECT_TRUE(late.Fits());
  EXPECT_EQ(budget.held(), kSmall - 12 * kMiB);
  // A debt repaid by releasing needs no grant.
  late.Add(6 * kMiB);
  EXPECT_FALSE(late.Fits());
  late.Release(6 * kMiB);
  EXPECT_TRUE(late.Fits());
  EXPECT_EQ(budget.held(), kSmall - 12 * kMiB);
}

// A release wakes the waiters it satisfies and no other, fewest-held first.
TEST(HeldBytes, AReleaseWakesOnlyTheWaitersItSatisfies) {
  HeldBytes budget({.total = kSmall});
  HeldCharge big(budget, "account big");
  std::vector<std::unique_ptr<HeldCharge>> reserve;
  Fill(budget, big, reserve);
  constexpr int kWaiters = 16;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&budget, &done, i] {
      HeldCharge charge(budget, HeldOwnerOfAccount(absl::StrCat("waiter", i)));
      if (charge.ResizeWithin(1 * kMiB, Clock::now() + std::chrono::seconds(20), nullptr)) {
        ++done;
        // Held until the test ends the wait of every other.
        while (done.load() < kWaiters + 1)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == kWaiters * kMiB; }));
  // Let the last of them park.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(budget.WakeupsForTest(), 0u);
  // Releases that satisfy nobody wake nobody.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(reserve[0]->TryResize(budget.newcomer_bound() - 512 * 1024));
    ASSERT_TRUE(reserve[0]->TryResize(budget.newcomer_bound()));
  }
  EXPECT_EQ(budget.WakeupsForTest(), 0u);
  ASSERT_TRUE(big.TryResize(budget.owner_share() - 3 * kMiB));
  ASSERT_TRUE(Eventually([&] { return done.load() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(budget.WakeupsForTest(), 3u);
  // The rest, one wake-up each.
  ASSERT_TRUE(big.TryResize(0));
  ASSERT_TRUE(Eventually([&] { return done.load() == kWaiters; }));
  EXPECT_EQ(budget.WakeupsForTest(), static_cast<uint64_t>(kWaiters));
  ++done;
  for (std::thread& thread : threads) thread.join();
}

// Parked fibers arm one timer each, for their deadline, and none without one; releases and
// grants arm none.
TEST(HeldBytes, AParkedWaitArmsOnlyItsDeadlinesTimer) {
  CountingTimers timers;
  HeldBytes budget({.total = kSmall, .timers = &timers});
  HeldCharge big(budget, "account big");
  std::vector<std::unique_ptr<HeldCharge>> reserve;
  Fill(budget, big, reserve);
  sched::WorkerPool pool;
  constexpr int kWaiters = 8;
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<HeldCharge>> charges;
  for (int i = 0; i <= kWaiters; ++i) {
    charges.push_back(
        std::make_unique<HeldCharge>(budget, HeldOwnerOfAccount(absl::StrCat("fiber", i))));
  }
  for (int i = 0; i <= kWaiters; ++i) {
    // The last waits with no deadline.
    const auto deadline =
        i == kWaiters ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(20);
    ASSERT_TRUE(sched::Fiber::Start(pool, [&, i, deadline] {
      if (charges[i]->ResizeWithin(4 * kMiB, deadline, nullptr)) ++done;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return budget.waiting() == (kWaiters + 1) * 4 * kMiB; }));
  ASSERT_TRUE(Eventually([&] { return timers.armed() == kWaiters; }));
  for (int i = 0; i < 100; ++i) {
    reserve[0]->TryResize(1 * kMiB);
    reserve[0]->TryResize(2 * kMiB);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(done.load(), 0);
  EXPECT_EQ(budget.WakeupsForTest(), 0u);
  ASSERT_TRUE(big.TryResize(0));
  ASSERT_TRUE(Eventually([&] { return done.load() == kWaiters + 1; }));
  EXPECT_EQ(timers.armed(), kWaiters);
  EXPECT_EQ(budget.WakeupsForTest(), static_cast<uint64_t>(kWaiters + 1));
}

// A wait given up (its stop condition, told by WakeWaits) leaves nothing behind: the bytes
// the share grants it later go straight back to the others.
TEST(HeldBytes, AWaitStoppedLeavesNothingBehind) {
  HeldBytes budget({.total = kSmall});
  HeldCharge big(budget, "account big");
  std::vector<std::unique_ptr<HeldCharge>> reserve;
  Fill(budget, big, reserve);
  HeldCharge quitter(budget, "account quitter");
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return budget.waiting() != 0; }));
    stop = true;
    quitter.WakeWaits();
  });
  EXPECT_FALSE(
      quitter.ResizeWithin(4 * kMiB, Clock::time_point::max(), [&] { return stop.load(); }));
  stopper.join();
  EXPECT_EQ(quitter.bytes(), 0u);
  // Its place in line is granted and given back; the next in line is served.
  HeldCharge next(budget, "account next");
  std::thread release([&] {
    ASSERT_TRUE(Eventually([&] { return budget.waiting() == 8 * kMiB; }));
    big.TryResize(budget.owner_share() - 16 * kMiB);
  });
  EXPECT_TRUE(next.ResizeWithin(4 * kMiB, Clock::now() + std::chrono::seconds(5), nullptr));
  release.join();
  EXPECT_EQ(budget.HeldBy("account quitter"), 0u);
  EXPECT_EQ(budget.held(), kSmall - 12 * kMiB);
}

// A gate may skip its charge only while nobody waits and the total leaves room: the answer
// stops being "at once" as soon as a wait is parked, abandoned waits included, and comes back
// once the line is empty.
TEST(HeldBytes, BytesAreGrantedAtOnceOnlyWhileNobodyWaits) {
  HeldBytes budget({.total = kSmall});
  EXPECT_TRUE(budget.GrantsAtOnce(budget.block()));
  HeldCharge big(budget, "account big");
  ASSERT_TRUE(big.TryResize(budget.owner_share() - budget.block()));
  EXPECT_TRUE(budget.GrantsAtOnce(budget.block()));
  EXPECT_FALSE(budget.GrantsAtOnce(2 * budget.block()));
  HeldCharge waiter(budget, "account waiter");
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    ASSERT_TRUE(Eventually([&] { return budget.waiting() != 0; }));
    EXPECT_FALSE(budget.GrantsAtOnce(1));
    stop = true;
    waiter.WakeWaits();
  });
  EXPECT_FALSE(
      waiter.ResizeWithin(4 * kMiB, Clock::time_point::max(), [&] { return stop.load(); }));
  stopper.join();
  // Abandoned, it is still in line until the share grants it (and gives it back).
  EXPECT_FALSE(budget.GrantsAtOnce(1));
  big.TryResize(0);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_TRUE(budget.GrantsAtOnce(budget.block()));
  EXPECT_EQ(budget.held(), 0u);
}

// Small changes within a charge's block touch nothing shared; the block goes back once free.
TEST(HeldBytes, ChargesTakeAndGiveBackWholeBlocks) {
  HeldBytes budget({.total = kSmall});
  HeldCharge a(budget, "address 127.0.0.2");
  a.Add(100);
  EXPECT_EQ(a.bytes(), 100u);
  EXPECT_EQ(budget.held(), budget.block());
  for (int i = 0; i < 100; ++i) {
    a.Add(100);
    a.Release(100);
  }
  EXPECT_EQ(budget.held(), budget.block());
  ASSERT_TRUE(a.GrowWithin(budget.block(), Clock::now(), nullptr));
  EXPECT_EQ(budget.held(), 2 * budget.block());
  a.Release(budget.block() + 100);
  EXPECT_EQ(a.bytes(), 0u);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(HeldBytes, OwnersOfAddressesAreTheirShares) {
  EXPECT_EQ(HeldOwnerOfAddress("127.0.0.2:4242"), "address 127.0.0.2");
  EXPECT_EQ(HeldOwnerOfAddress("[2001:db8:1:2::7]:4242"), "address 2001:db8:1:2::/64");
  EXPECT_EQ(HeldOwnerOfAddress("10.0.0.1"), "address 10.0.0.1");
  EXPECT_EQ(HolderOfHeldOwner(HeldOwnerOfAccount("u1")), HolderOfAccount("u1"));
  EXPECT_NE(HolderOfHeldOwner("address 127.0.0.2"), HolderOfHeldOwner("address 127.0.0.4"));
}

}  // namespace
}  // namespace vornal::budget
