#include "cmd/api/restendpoint/metric_stream_slots.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/sched/cancellation.h"

namespace vornal::restendpoint {
namespace {

// Waits up to 10 s for `pred`.
template <class Pred>
bool SlotsComeTrue(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Eight turns: a user alone loads on seven (all but the reserve), another user's stream loads
// at once from the reserve, and each ended load hands its turn to one waiting stream, the
// first that asked, past the ones whose client left.
TEST(MetricStreamSlotsTest, AUserAloneLoadsOnAllButTheReserveAndEachEndedLoadGrantsOneWaiter) {
  MetricStreamSlots slots(/*max_per_user=*/100, /*load_turns=*/8);
  const std::string user = "u";
  sched::Cancellation never;
  std::vector<MetricStreamSlots::LoadTurn> running;
  for (int i = 0; i < 7; ++i) {
    std::optional<MetricStreamSlots::LoadTurn> turn = slots.WaitForLoadTurn(user, never);
    ASSERT_TRUE(turn.has_value());
    running.push_back(*std::move(turn));
  }

  // Three streams wait, in this order; the second one's client leaves.
  constexpr int kWaiters = 3;
  std::vector<sched::Cancellation> clients(kWaiters);
  std::vector<std::atomic<int>> outcome(kWaiters);  // 0 waiting, 1 turn, 2 dropped
  std::vector<std::atomic<bool>> release(kWaiters);
  std::vector<std::thread> streams;
  for (int i = 0; i < kWaiters; ++i) {
    streams.emplace_back([&, i] {
      std::optional<MetricStreamSlots::LoadTurn> turn = slots.WaitForLoadTurn(user, clients[i]);
      outcome[i] = turn.has_value() ? 1 : 2;
      while (turn.has_value() && !release[i].load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ASSERT_TRUE(SlotsComeTrue([&] { return slots.WaitingForTest() == size_t(i) + 1; }));
  }
  clients[1].Cancel();
  EXPECT_TRUE(SlotsComeTrue([&] { return outcome[1].load() == 2; })) << "still in the line";
  EXPECT_EQ(slots.WaitingForTest(), 2u);
  // Another user's load waits for no one of this user's.
  std::optional<MetricStreamSlots::LoadTurn> others = slots.WaitForLoadTurn("v", never);
  EXPECT_TRUE(others.has_value());
  // The reserve it gave back is not for the user who holds the rest.
  others.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(outcome[0].load(), 0);

  running.pop_back();
  EXPECT_TRUE(SlotsComeTrue([&] { return outcome[0].load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(outcome[2].load(), 0) << "one ended load gave two turns";
  EXPECT_EQ(slots.WaitingForTest(), 1u);
  release[0] = true;
  EXPECT_TRUE(SlotsComeTrue([&] { return outcome[2].load() == 1; }));
  release[2] = true;
  for (std::thread& stream : streams) stream.join();
  EXPECT_EQ(slots.WaitingForTest(), 0u);
  // Every turn came back: the next load runs at once.
  EXPECT_TRUE(slots.WaitForLoadTurn(user, never).has_value());
}

TEST(MetricStreamSlotsTest, AStreamWhoseClientLeftBeforeItAskedGetsNoTurnAndHoldsNone) {
  MetricStreamSlots slots(/*max_per_user=*/100, /*load_turns=*/1);
  sched::Cancellation never;
  std::optional<MetricStreamSlots::LoadTurn> running = slots.WaitForLoadTurn("u", never);
  ASSERT_TRUE(running.has_value());
  sched::Cancellation gone;
  gone.Cancel();
  EXPECT_FALSE(slots.WaitForLoadTurn("u", gone).has_value());
  EXPECT_EQ(slots.WaitingForTest(), 0u);
}

}  // namespace
}  // namespace vornal::restendpoint
