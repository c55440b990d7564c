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

TEST(HashingLaneTest, APeerPastItsShareIsRefusedAndTheWaitingWorkOfPeersTakesTurns) {
  HashingLane lane({.threads = 1, .max_queued = 8, .per_peer = 3});
  Gate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::atomic<bool> holding{false};
  std::vector<std::thread> callers;
  size_t queued = 0;
  auto submit = [&](std::string peer, bool hold) {
    callers.emplace_back([&, peer, hold]() {
      const absl::Status status = lane.Run(peer, [&]() {
        if (hold) {
          holding = true;
          gate.Wait();
        }
        std::lock_guard<std::mutex> lock(order_mutex);
        order.push_back(peer);
      });
      EXPECT_TRUE(status.ok()) << peer << ": " << status;
    });
    // The lane takes the submissions in this order.
    if (hold) {
      ASSERT_TRUE(Eventually([&]() { return holding.load(); }));
    } else {
      ++queued;
      ASSERT_TRUE(Eventually([&]() { return lane.QueuedForTest() == queued; }));
    }
  };
  // The first run of 192.0.2.1 holds the thread; two more of it wait, then one of each other.
  submit("192.0.2.1:1000", true);
  submit("192.0.2.1:1001", false);
  submit("192.0.2.1:1002", false);
  // Its /64 is one peer: the second of 2001:db8:1:2::/64 is its second run.
  submit("[2001:db8:1:2::a]:5", false);
  submit("[2001:db8:1:2::b]:5", false);
  // The share of 192.0.2.1 is taken: refused at once, whatever its port.
  EXPECT_TRUE(IsLaneFull(lane.Run("192.0.2.1:2000", []() {})));
  gate.Open();
  for (std::thread& caller : callers) caller.join();
  // After the held run, the peers' waiting runs alternate.
  EXPECT_EQ(order,
            (std::vector<std::string>{"192.0.2.1:1000", "192.0.2.1:1001", "[2001:db8:1:2::a]:5",
                                      "192.0.2.1:1002", "[2001:db8:1:2::b]:5"}));
}

TEST(HashingLaneTest, AFullQueueRefusesEveryPeer) {
  HashingLane lane({.threads = 1, .max_queued = 1, .per_peer = 4});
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
