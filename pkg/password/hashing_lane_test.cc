#include "pkg/password/hashing_lane.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vornal::password {
namespace {

// Work held on the lane's one thread until released.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this]() { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until `pred` holds (a few seconds at most).
template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500 && !pred(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// A freed thread goes to the waiting work of the peer that runs fewest, whatever arrived first.
TEST(HashingLaneTest, AFreedThreadGoesToThePeerThatRunsFewest) {
  HashingLane lane({.threads = 2, .max_queued = 8});
  Gate first_gate;
  Gate second_gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<int> holding{0};
  std::vector<std::thread> callers;
  size_t queued = 0;
  auto submit = [&](std::string peer, Gate* gate) {
    callers.emplace_back([&, peer, gate]() {
      const absl::Status status = lane.Run(peer, [&]() {
        if (gate != nullptr) {
          ++holding;
          gate->Wait();
        }
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(peer);
      });
      EXPECT_TRUE(status.ok()) << peer << ": " << status;
    });
    // The lane takes the submissions in this order.
    if (gate == nullptr) {
      ++queued;
      ASSERT_TRUE(Eventually([&]() { return lane.QueuedForTest() == queued; }));
    }
  };
  auto ran = [&](size_t n) {
    return Eventually([&]() {
      std::lock_guard<std::mutex> lock(order_mutex);
      return order.size() == n;
    });
  };
  // 192.0.2.1, alone, runs on both threads (whatever its port), and two more of its runs wait;
  // then one of 2001:db8:1:2::/64 waits behind them.
  submit("192.0.2.1:1000", &first_gate);
  submit("192.0.2.1:1001", &second_gate);
  ASSERT_TRUE(Eventually([&]() { return holding.load() == 2; }));
  submit("192.0.2.1:1002", nullptr);
  submit("192.0.2.1:1003", nullptr);
  submit("[2001:db8:1:2::a]:5", nullptr);
  // The first thread freed goes to the peer that runs none, then back to the first peer.
  first_gate.Open();
  ASSERT_TRUE(ran(4));
  second_gate.Open();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(order,
            (std::vector<std::string>{"192.0.2.1:1000", "[2001:db8:1:2::a]:5", "192.0.2.1:1002",
                                      "192.0.2.1:1003", "192.0.2.1:1001"}));
}

// A peer alone fills the waiting places but an eighth; another peer still finds one, and then
// the first, past its part of them, is refused at once.
TEST(HashingLaneTest, APeerPastItsPartOfTheQueueIsRefusedAndAnotherFindsAPlace) {
  HashingLane lane({.threads = 1, .max_queued = 8});
  Gate gate;
  std::atomic<bool> holding{false};
  std::vector<std::thread> callers;
  callers.emplace_back([&]() {
    EXPECT_TRUE(lane.Run("192.0.2.1:1",
                         [&]() {
                           holding = true;
                           gate.Wait();
                         })
                    .ok());
  });
  ASSERT_TRUE(Eventually([&]() { return holding.load(); }));
  for (size_t i = 0; i < 7; ++i) {
    callers.emplace_back([&]() { EXPECT_TRUE(lane.Run("192.0.2.1:2", []() {}).ok()); });
    ASSERT_TRUE(Eventually([&]() { return lane.QueuedForTest() == i + 1; }));
  }
  EXPECT_TRUE(IsLaneFull(lane.Run("192.0.2.1:3", []() {})));
  callers.emplace_back([&]() { EXPECT_TRUE(lane.Run("192.0.2.2:1", []() {}).ok()); });
  ASSERT_TRUE(Eventually([&]() { return lane.QueuedForTest() == 8; }));
  EXPECT_TRUE(IsLaneFull(lane.Run("192.0.2.3:1", []() {})));
  gate.Open();
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(lane.Run("192.0.2.1:4", []() {}).ok());
}

TEST(HashingLaneTest, AFullQueueRefusesEveryPeer) {
  HashingLane lane({.threads = 1, .max_queued = 1});
  Gate gate;
  std::atomic<bool> holding{false};
  std::thread held([&]() {
    EXPECT_TRUE(lane.Run("10.0.0.1",
                         [&]() {
                           holding = true;
                           gate.Wait();
                         })
                    .ok());
  });
  ASSERT_TRUE(Eventually([&]() { return holding.load(); }));
  std::thread waiting([&]() { EXPECT_TRUE(lane.Run("10.0.0.2", []() {}).ok()); });
  ASSERT_TRUE(Eventually([&]() { return lane.QueuedForTest() == 1; }));
  EXPECT_TRUE(IsLaneFull(lane.Run("10.0.0.3", []() {})));
  gate.Open();
  held.join();
  waiting.join();
  EXPECT_TRUE(lane.Run("10.0.0.3", []() {}).ok());
}

}  // namespace
}  // namespace vornal::password
