#include "internal/sched/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "gtest/gtest.h"
#include "internal/sched/testing/stack_use.h"
#include "pkg/log/captured_log.h"
#include "pkg/util/stack_guard.h"

namespace vornal::sched {
namespace {

// Waits up to 10 s for `done`.
template <typename Pred>
bool Eventually(Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WorkerPoolTest, ATaskThatThrowsIsLoggedAndThePoolKeepsServing) {
  log::CapturedLog captured;
  WorkerPool::Options options;
  options.max_threads = 1;
  WorkerPool pool(options);
  std::atomic<int> ran{0};
  pool.Submit([] { throw std::bad_alloc(); });
  pool.Submit([] { throw 7; });
  pool.Submit([&ran] { ran.fetch_add(1); });
  EXPECT_TRUE(Eventually([&ran] { return ran.load() == 1; }));
  EXPECT_TRUE(captured.Contains("std::bad_alloc"));
  EXPECT_TRUE(captured.Contains("exception=int"));
}

TEST(WorkerPoolTest, ReusesAnIdleThread) {
  WorkerPool pool;
  std::atomic<int> runs{0};
  std::thread::id first;
  std::thread::id second;
  pool.Submit([&runs, &first]() {
    first = std::this_thread::get_id();
    ++runs;
  });
  ASSERT_TRUE(Eventually([&pool]() { return pool.IdleCountForTest() == 1; }));
  pool.Submit([&runs, &second]() {
    second = std::this_thread::get_id();
    ++runs;
  });
  ASSERT_TRUE(Eventually([&runs]() { return runs == 2; }));
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.ThreadCountForTest(), 1u);
}

TEST(WorkerPoolTest, BlockedTasksDoNotHoldUpOthers) {
  WorkerPool pool;
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < 8; ++i) {
    pool.Submit([&mutex, &cv, &started, &release]() {
      std::unique_lock<std::mutex> lock(mutex);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&release]() { return release; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Every task runs at once, each on a thread of its own.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&started]() { return started == 8; }));
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(pool.ThreadCountForTest(), 8u);
}

TEST(WorkerPoolTest, IdleThreadsEnd) {
  WorkerPool pool(WorkerPool::Options{.idle_timeout = absl::Milliseconds(20)});
  std::atomic<bool> ran{false};
  pool.Submit([&ran]() { ran = true; });
  ASSERT_TRUE(Eventually([&ran]() { return ran.load(); }));
  EXPECT_TRUE(Eventually([&pool]() { return pool.ThreadCountForTest() == 0; }));
}

TEST(WorkerPoolTest, DestructorWaitsForRunningTasks) {
  std::atomic<bool> finished{false};
  {
    WorkerPool pool;
    pool.Submit([&finished]() {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      finished = true;
    });
  }
  EXPECT_TRUE(finished);
}

// As for fibers: a worker thread's guard is larger than any frame of ours.
TEST(WorkerPoolTest, AnOverflowWithLargeFramesStopsOnTheGuard) {
  EXPECT_EXIT(
      {
        WorkerPool pool;
        pool.Submit([] {
          pthread_attr_t attr;
          void* low = nullptr;
          size_t size = 0;
          if (pthread_getattr_np(pthread_self(), &attr) != 0 ||
              pthread_attr_getstack(&attr, &low, &size) != 0) {
            std::exit(1);
          }
          const char* usable = static_cast<const char*>(low);
          testing::OverflowOnto(usable - util::kStackGuardBytes, usable);
        });
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "fault in the stack guard");
}

}  // namespace
}  // namespace vornal::sched
