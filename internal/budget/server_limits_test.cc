#include "internal/budget/server_limits.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"

namespace vornal::budget {
namespace {

constexpr uint64_t kBusy = 2;
constexpr uint64_t kSlow = 4;
constexpr uint64_t kNewcomer = 3;

// Places of `address`, each registered as a long hold, taken until the share refuses.
std::vector<std::unique_ptr<LongHold>> HoldAll(ServerBudget& budget, uint64_t address,
                                               size_t most) {
  std::vector<std::unique_ptr<LongHold>> holds;
  while (holds.size() < most && budget.TryAcquireAddressHandler(address)) {
    holds.push_back(budget.HoldLong(address));
  }
  return holds;
}

size_t Reclaimed(const std::vector<std::unique_ptr<LongHold>>& holds) {
  size_t n = 0;
  for (const auto& hold : holds) n += hold->reclaimed() ? 1 : 0;
  return n;
}

// 32 places, an eighth of them in reserve. One address holds all but the reserve with bodies
// slow to come; a second takes its fair part of them over, slowest body first, and a newcomer
// past its reserve place one more from the largest holder. A reclaimed hold's release gives
// nothing back, and places whose requests run (no long hold) are never taken over.
TEST(ServerBudgetTest, ARefusedHolderTakesTheLargestHoldersSlowestBodies) {
  ServerBudget budget(/*max_connections=*/100, /*max_handlers=*/32);
  auto busy = HoldAll(budget, kBusy, 32);
  ASSERT_EQ(busy.size(), 28u);  // alone: all but the reserve
  for (size_t i = 0; i < busy.size(); ++i) busy[i]->Progress(i == 3 ? 0 : 1000);

  auto slow = HoldAll(budget, kSlow, 32);
  EXPECT_EQ(slow.size(), 14u);  // a reserve place, then the fair part's by taking over
  EXPECT_EQ(Reclaimed(busy), 13u);
  EXPECT_TRUE(busy[3]->reclaimed());
  EXPECT_FALSE(busy.back()->reclaimed()) << "the newest of equal rates is the fastest";
  EXPECT_EQ(budget.handlers(), 29u);

  ASSERT_TRUE(budget.TryAcquireAddressHandler(kNewcomer));
  ASSERT_TRUE(budget.TryAcquireAddressHandler(kNewcomer));
  EXPECT_EQ(budget.handlers(), 30u) << "the second place changed hands";
  EXPECT_EQ(Reclaimed(busy), 14u);
  EXPECT_EQ(Reclaimed(slow), 0u);

  // Every request left got its body and runs: the newcomer is refused.
  for (auto* holds : {&busy, &slow}) {
    for (auto& hold : *holds) EXPECT_EQ(budget.EndLongHold(*hold), !hold->reclaimed());
  }
  EXPECT_FALSE(budget.TryAcquireAddressHandler(kNewcomer));
  EXPECT_EQ(budget.handlers(), 30u);
}

// Holders that hold about as much as the caller give nothing up: a place moves only from one
// that keeps at least as many as the caller then has.
TEST(ServerBudgetTest, NoPlaceMovesBetweenEqualHolders) {
  ServerBudget budget(/*max_connections=*/100, /*max_handlers=*/2);
  ASSERT_TRUE(budget.TryAcquireAddressHandler(kBusy));
  auto busy = budget.HoldLong(kBusy);
  ASSERT_TRUE(budget.TryAcquireAddressHandler(kSlow));
  auto slow = budget.HoldLong(kSlow);
  EXPECT_FALSE(budget.TryAcquireAddressHandler(kNewcomer));
  EXPECT_FALSE(busy->reclaimed());
  EXPECT_FALSE(slow->reclaimed());
  EXPECT_TRUE(budget.EndLongHold(*busy));
  EXPECT_TRUE(budget.EndLongHold(*slow));
}

// Nobody waits for a place: an address beside many small ones takes what they leave, as long
// as no other address was refused lately; once one was, it grows only to its fair part while the
// refused one is served.
TEST(ServerBudgetTest, AnAddressTakesWhatOthersLeaveUntilAnotherIsRefused) {
  ServerBudget budget(/*max_connections=*/100, /*max_handlers=*/64);
  for (uint64_t small = 100; small < 116; ++small) {
    ASSERT_TRUE(budget.TryAcquireAddressHandler(small));
  }
  size_t big = 0;
  while (budget.TryAcquireAddressHandler(kBusy)) ++big;
  EXPECT_EQ(big, 56u - 16u) << "all the small ones leave of the places but the reserve";

  // Another address is refused past its part of the reserve: it contends from now on.
  ASSERT_TRUE(budget.TryAcquireAddressHandler(kNewcomer));
  ASSERT_TRUE(budget.TryAcquireAddressHandler(kNewcomer));
  EXPECT_FALSE(budget.TryAcquireAddressHandler(kNewcomer));
  for (int i = 0; i < 10; ++i) budget.ReleaseAddressHandler(kBusy);
  EXPECT_FALSE(budget.TryAcquireAddressHandler(kBusy)) << "past its fair part while others ask";
  EXPECT_TRUE(budget.TryAcquireAddressHandler(kNewcomer));
}

}  // namespace
}  // namespace vornal::budget
