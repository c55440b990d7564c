/*
 * Checks CheckToTakeBack against a table of cases, each giving the held checks, the waiter and the
 * index expected back. The function keeps no state, so the rows are independent and the times are
 * made up rather than waited for.
 */
#include "pkg/lua/take_back.h"

#include <chrono>
#include <optional>
#include <vector>

#include "gtest/gtest.h"

namespace vornal::lua {
namespace {

using std::chrono::milliseconds;

constexpr budget::HolderId kAlice = 1;
constexpr budget::HolderId kBob = 2;
constexpr budget::HolderId kCarol = 3;

// A check of `holder`, which holds `holds`, granted `at` ms into the test.
HeldCheck Check(budget::HolderId holder, size_t holds, int at) {
  return {.holder = holder,
          .holder_holds = holds,
          .since = std::chrono::steady_clock::time_point(milliseconds(at))};
}

TEST(CheckToTakeBackTest, FollowsTheRule) {
  struct Case {
    const char* name;
    std::vector<HeldCheck> checks;
    budget::HolderId waiter;
    // Counted before the grant. A waiter with 1 may take from a holder of 2, since 2 is not below
    // 1 + 1, but not from a holder of 1.
    size_t waiter_holds;
    // An index into checks, not a holder; nullopt when nothing may be taken.
    std::optional<size_t> chosen;
  };
  const Case cases[] = {
      {"none held", {}, kCarol, 0, std::nullopt},
      {"the oldest of the holder that holds the most",
       {Check(kAlice, 1, 0), Check(kBob, 2, 20), Check(kBob, 2, 10)},
       kCarol,
       0,
       2},
      {"among equals the oldest check", {Check(kAlice, 1, 30), Check(kBob, 1, 10)}, kCarol, 0, 1},
      {"equals after the grant take turns", {Check(kAlice, 2, 0)}, kBob, 1, 0},
      {"never the waiter's own",
       {Check(kAlice, 3, 0), Check(kAlice, 3, 10)},
       kAlice,
       3,
       std::nullopt},
      {"never for a waiter that would then hold more",
       {Check(kAlice, 1, 0)},
       kBob,
       1,
       std::nullopt},
      {"not a lesser holder's when the largest is the waiter",
       {Check(kAlice, 3, 10), Check(kBob, 1, 0)},
       kAlice,
       2,
       std::nullopt},
      {"never the server's own work",
       {Check(budget::kServerHolder, 4, 0), Check(kBob, 1, 10)},
       kCarol,
       0,
       1},
  };
  for (const Case& c : cases) {
    // Puts the row's name in a failure message, as the rows share one assertion.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckToTakeBack(c.checks, c.waiter, c.waiter_holds), c.chosen);
  }
}

}  // namespace
}  // namespace vornal::lua
