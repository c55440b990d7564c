#include "internal/sched/periodic_work.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gtest/gtest.h"
#include "internal/sched/condition.h"
#include "internal/sched/fiber.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"
#include "pkg/log/captured_log.h"

namespace vornal::sched {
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

// Waits up to 10 s for `pred`.
template <class Pred>
bool PeriodicComesTrue(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

WorkerPool::Options PeriodicOneThread() {
  WorkerPool::Options options;
  options.max_threads = 1;
  return options;
}

TEST(PeriodicWorkTest, AStopOnThePoolsOnlyThreadLeavesTheRunQueuedBehindItUnrun) {
  // The owner of the work ends on the pool's only thread while the work's tick waits behind
  // it for that thread. Left to the test's end on failure (the pool would wait for the task).
  auto* timers = new TimerThread;
  auto* pool = new WorkerPool(PeriodicOneThread());
  auto* work = new PeriodicWork;
  std::atomic<int> runs{0};
  std::promise<void> done;
  std::future<void> stopped = done.get_future();
  pool->Submit([&runs, work, done = std::move(done)]() mutable {
    // Ticks come due meanwhile; the first one waits for this thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work->Stop();
    done.set_value();
  });
  work->Start(*timers, *pool, absl::Milliseconds(2), [&runs] { runs.fetch_add(1); });
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "Stop waited for a run queued behind its own task";
  delete work;
  delete pool;  // runs what was queued
  delete timers;
  EXPECT_EQ(runs.load(), 0) << "a run queued before the stop ran after it";
}

TEST(PeriodicWorkTest, AStopOnAFiberParksWhileARunIsUnderWay) {
  TimerThread timers;
  WorkerPool runs_pool;
  WorkerPool fibers(PeriodicOneThread());
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::atomic<bool> run_started{false};
  std::atomic<bool> run_finished{false};
  std::atomic<bool> stop_returned{false};
  std::atomic<bool> other_ran{false};
  PeriodicWork work;
  work.Start(timers, runs_pool, absl::Milliseconds(1), [&] {
    if (run_started.exchange(true)) return;
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&release] { return release; });
    run_finished = true;
  });
  ASSERT_TRUE(PeriodicComesTrue([&] { return run_started.load(); }));
  ASSERT_TRUE(Fiber::Start(fibers, [&] {
    work.Stop();
    // Stop returned: the run under way has finished.
    if (run_finished.load()) stop_returned = true;
  }));
  // The fiber waits for the run without holding the pool's only thread.
  fibers.Submit([&other_ran] { other_ran = true; });
  EXPECT_TRUE(PeriodicComesTrue([&] { return other_ran.load(); }))
      << "the stopping fiber held its thread";
  EXPECT_FALSE(stop_returned.load());
  {
    const std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(PeriodicComesTrue([&] { return stop_returned.load(); }));
}

TEST(PeriodicWorkTest, ARunThatThrowsIsLoggedAndTheWorkGoesOn) {
  log::CapturedLog captured;
  TimerThread timers;
  WorkerPool pool;
  std::atomic<int> runs{0};
  PeriodicWork work;
  work.Start(timers, pool, absl::Milliseconds(2), [&runs] {
    if (runs.fetch_add(1) == 0) throw std::runtime_error("secret-token-1234");
  });
  EXPECT_TRUE(PeriodicComesTrue([&runs] { return runs.load() >= 3; }));
  work.Stop();
  EXPECT_TRUE(captured.Contains("level=error"));
  EXPECT_TRUE(captured.Contains("std::runtime_error"));
  EXPECT_FALSE(captured.Contains("secret-token-1234"));
}

}  // namespace
}  // namespace vornal::sched
