#include "internal/sched/offload.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "absl/status/statusor.h"
#include "gtest/gtest.h"
#include "internal/sched/caller.h"
#include "internal/sched/condition.h"
#include "internal/sched/fiber.h"
#include "internal/sched/worker_pool.h"

namespace vornal::sched {
namespace {

template <class Pred>
bool ComesTrue(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

WorkerPool::Options OneThreadPool() {
  WorkerPool::Options options;
  options.max_threads = 1;
  return options;
}

TEST(OffloadTest, OnAPlainThreadTheCallRunsInPlace) {
  const std::thread::id caller = std::this_thread::get_id();
  EXPECT_EQ(Offload([] { return std::this_thread::get_id(); }), caller);
  int calls = 0;
  Offload([&calls] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(OffloadTest, AFiberWaitingForABlockedCallGivesItsThreadToTheOthers) {
  // The stream pool has one thread: while the first fiber's call blocks, only a parked fiber
  // leaves it to the second.
  WorkerPool pool(OneThreadPool());
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<bool> call_started{false};
  std::atomic<bool> other_ran{false};
  std::atomic<bool> first_done{false};
  absl::StatusOr<std::unique_ptr<std::string>> answer;
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    answer = Offload([&]() -> absl::StatusOr<std::unique_ptr<std::string>> {
      call_started = true;
      std::unique_lock<std::mutex> lock(mutex);
      released_cv.wait(lock, [&] { return released; });
      return std::make_unique<std::string>("device");
    });
    first_done = true;
  }));
  ASSERT_TRUE(ComesTrue([&] { return call_started.load(); }));
  ASSERT_TRUE(Fiber::Start(pool, [&] { other_ran = true; }));
  EXPECT_TRUE(ComesTrue([&] { return other_ran.load(); }));
  EXPECT_FALSE(first_done.load());
  {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  ASSERT_TRUE(ComesTrue([&] { return first_done.load(); }));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(**answer, "device");
}

TEST(OffloadTest, ACallNestedInAnOffloadedOneRunsOnTheSameThread) {
  WorkerPool pool(OneThreadPool());
  std::atomic<bool> same{false};
  std::atomic<bool> done{false};
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    Offload([&] {
      const std::thread::id outer = std::this_thread::get_id();
      same = Offload([] { return std::this_thread::get_id(); }) == outer;
    });
    done = true;
  }));
  ASSERT_TRUE(ComesTrue([&] { return done.load(); }));
  EXPECT_TRUE(same.load());
}

TEST(OffloadTest, WhatTheCallThrowsReachesTheWaitingFiber) {
  WorkerPool pool(OneThreadPool());
  std::atomic<bool> caught{false};
  std::atomic<bool> done{false};
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    try {
      Offload([]() -> int { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
      caught = true;
    }
    // The pool's thread went on: a second call still runs.
    done = Offload([] { return true; });
  }));
  ASSERT_TRUE(ComesTrue([&] { return done.load(); }));
  EXPECT_TRUE(caught.load());
}

TEST(OffloadTest, TheCallRunsAsItsFibersCallerWhichTheFiberKeepsAcrossItsWaits) {
  WorkerPool pool(OneThreadPool());
  std::atomic<bool> done{false};
  std::string in_call;
  std::string after_call;
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    const CallerScope scope("alice");
    in_call = Offload([] { return std::string(CurrentCaller()); });
    after_call = std::string(CurrentCaller());
    done = true;
  }));
  ASSERT_TRUE(ComesTrue([&] { return done.load(); }));
  EXPECT_EQ(in_call, "alice");
  EXPECT_EQ(after_call, "alice");
  // The pool's thread took nothing of the fiber's caller away with it.
  std::string on_pool = "unset";
  std::atomic<bool> ran{false};
  pool.Submit([&] {
    on_pool = std::string(CurrentCaller());
    ran = true;
  });
  ASSERT_TRUE(ComesTrue([&] { return ran.load(); }));
  EXPECT_EQ(on_pool, "");
}

TEST(OffloadTest, OneUsersBlockedCallsHoldItsShareOfTheBlockingPoolOnly) {
  // Twice the share of one user's calls block; another user's call still runs at once, and the
  // blocked user's waiting calls run once its first ones return.
  const size_t share = OffloadUserShare();
  ASSERT_LT(share, OffloadThreads());
  WorkerPool streams;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<size_t> blocked{0};
  std::atomic<size_t> finished{0};
  for (size_t i = 0; i < 2 * share; ++i) {
    ASSERT_TRUE(Fiber::Start(streams, [&] {
      const CallerScope scope("mallory");
      Offload([&] {
        ++blocked;
        std::unique_lock<std::mutex> lock(mutex);
        released_cv.wait(lock, [&] { return released; });
      });
      ++finished;
    }));
  }
  ASSERT_TRUE(ComesTrue([&] { return blocked.load() == share; }));
  std::atomic<bool> other_done{false};
  ASSERT_TRUE(Fiber::Start(streams, [&] {
    const CallerScope scope("victor");
    Offload([] {});
    other_done = true;
  }));
  EXPECT_TRUE(ComesTrue([&] { return other_done.load(); }));
  EXPECT_EQ(blocked.load(), share);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  EXPECT_TRUE(ComesTrue([&] { return finished.load() == 2 * share; }));
}

}  // namespace
}  // namespace vornal::sched
