#include "internal/net/periodic_work.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "gtest/gtest.h"
#include "internal/net/timer_thread.h"
#include "internal/net/worker_pool.h"

namespace vornal::net {
namespace {

TEST(PeriodicWorkTest, RunsOnThePoolAndSkipsTicksWhileARunIsGoing) {
  TimerThread timers;
  WorkerPool pool;
  std::atomic<int> runs{0};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  {
    PeriodicWork work;
    work.Start(timers, pool, absl::Milliseconds(2), [&runs, &inside, &most_inside] {
      const int now = inside.fetch_add(1) + 1;
      if (now > most_inside.load()) most_inside.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      inside.fetch_sub(1);
      runs.fetch_add(1);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (runs.load() < 3 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    work.Stop();
    // Stop returned: nothing is running, and nothing runs later.
    EXPECT_EQ(inside.load(), 0);
  }
  const int stopped_at = runs.load();
  EXPECT_GE(stopped_at, 3);
  EXPECT_EQ(most_inside.load(), 1) << "runs overlapped";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runs.load(), stopped_at);
}

TEST(PeriodicWorkTest, StopWaitsForTheRunInProgressAndIsIdempotent) {
  TimerThread timers;
  WorkerPool pool;
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  PeriodicWork work;
  work.Start(timers, pool, absl::Milliseconds(1), [&started, &finished] {
    if (started.exchange(true)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished.store(true);
  });
  while (!started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  work.Stop();
  EXPECT_TRUE(finished.load());
  work.Stop();
}

TEST(PeriodicWorkTest, AnUnstartedOneStopsAtOnce) {
  // Stopped on a thread of its own, so that a Stop that waits for a run that never comes fails
  // the test instead of hanging it (the work is then left to that thread, never freed).
  auto* work = new PeriodicWork;
  std::promise<void> done;
  std::future<void> stopped = done.get_future();
  std::thread([work, done = std::move(done)]() mutable {
    work->Stop();
    work->Stop();
    delete work;  // stops again
    done.set_value();
  }).detach();
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Stop waited for a run of work that was never started";
}

}  // namespace
}  // namespace vornal::net
