#include "internal/sched/timer_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace vornal::sched {
namespace {

class Counter {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this, n]() { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

TEST(TimerThreadTest, RunsOnceAndPeriodically) {
  TimerThread timers;
  Counter once;
  Counter every;
  const TimerService::Id once_id = timers.After(absl::Milliseconds(5), [&once]() { once.Add(); });
  TimerService::Id id = timers.Every(absl::Milliseconds(2), [&every]() { every.Add(); });
  EXPECT_TRUE(once.WaitFor(1));
  // A one-shot that fired is gone, even while its callback may still be returning.
  EXPECT_FALSE(timers.Cancel(once_id));
  EXPECT_TRUE(every.WaitFor(3));
  EXPECT_TRUE(timers.Cancel(id));
  int after_cancel = every.count();
  // A cancelled periodic timer is gone too.
  EXPECT_FALSE(timers.Cancel(id));
  Counter marker;
  timers.After(absl::Milliseconds(10), [&marker]() { marker.Add(); });
  EXPECT_TRUE(marker.WaitFor(1));
  EXPECT_EQ(every.count(), after_cancel);
  EXPECT_EQ(once.count(), 1);
}

TEST(TimerThreadTest, EarlierTimerRunsFirst) {
  // 'b' is added first but falls due later. That holds only when the two calls are less than
  // the 35 ms between their delays apart; a round in which this thread was held up longer
  // (a loaded machine, ctest -j) proves nothing and is run again.
  constexpr int kRounds = 5;
  int conclusive = 0;
  for (int round = 0; round < kRounds && conclusive == 0; ++round) {
    TimerThread timers;
    std::mutex mutex;
    std::string order;
    Counter done;
    auto mark = [&mutex, &order, &done](char c) {
      return [&mutex, &order, &done, c]() {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(c);
        done.Add();
      };
    };
    const auto before = std::chrono::steady_clock::now();
    timers.After(absl::Milliseconds(40), mark('b'));
    timers.After(absl::Milliseconds(5), mark('a'));
    const auto apart = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(done.WaitFor(2));
    if (apart >= std::chrono::milliseconds(35)) continue;
    ++conclusive;
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, "ab");
  }
  EXPECT_EQ(conclusive, 1) << "no round added both timers within 35 ms";
}

TEST(TimerThreadTest, CancelWaitsForARunningCallback) {
  TimerThread timers;
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  TimerService::Id id = timers.After(absl::ZeroDuration(), [&inside, &finished]() {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    finished = true;
  });
  while (!inside) std::this_thread::yield();
  timers.Cancel(id);
  EXPECT_TRUE(finished);
}

TEST(TimerThreadTest, CallbackMayCancelItself) {
  TimerThread timers;
  Counter runs;
  TimerService::Id id = 0;
  std::mutex mutex;
  std::unique_lock<std::mutex> hold(mutex);
  id = timers.Every(absl::Milliseconds(1), [&timers, &runs, &id, &mutex]() {
    std::lock_guard<std::mutex> lock(mutex);
    runs.Add();
    timers.Cancel(id);
  });
  hold.unlock();
  ASSERT_TRUE(runs.WaitFor(1));
  Counter marker;
  timers.After(absl::Milliseconds(10), [&marker]() { marker.Add(); });
  ASSERT_TRUE(marker.WaitFor(1));
  EXPECT_EQ(runs.count(), 1);
}

}  // namespace
namespace {

// A period or delay too long for the clock is a timer that never fires: it neither runs back to
// back nor holds up the timers beside it.
TEST(TimerThreadTest, ADeadlinePastTheClocksRangeMeansNever) {
  TimerThread timers;
  Counter longest;
  Counter infinite;
  Counter beside;
  const TimerService::Id every =
      timers.Every(absl::Nanoseconds(INT64_MAX), [&longest]() { longest.Add(); });
  const TimerService::Id after =
      timers.After(absl::InfiniteDuration(), [&infinite]() { infinite.Add(); });
  const auto start = std::chrono::steady_clock::now();
  const TimerService::Id tick =
      timers.Every(absl::Milliseconds(100), [&beside]() { beside.Add(); });
  ASSERT_TRUE(beside.WaitFor(3));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  Counter once;
  timers.After(absl::Milliseconds(20), [&once]() { once.Add(); });
  EXPECT_TRUE(once.WaitFor(1));
  EXPECT_EQ(longest.count(), 0);
  EXPECT_EQ(infinite.count(), 0);
  EXPECT_TRUE(timers.Cancel(every));
  EXPECT_TRUE(timers.Cancel(after));
  EXPECT_TRUE(timers.Cancel(tick));
}

}  // namespace
}  // namespace vornal::sched
