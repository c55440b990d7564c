/*
 * Drives Offload from plain threads and from fibers, checking where a call runs, as which caller,
 * and how its result or exception gets back. The fibers start on pools of one thread, so a second
 * fiber runs only when the first gives that thread up. Progress is reported through atomics that
 * the test thread polls with ComesTrue; plain results are written before the atomic that announces
 * them and read after it. The last test swaps in its own OffloadTurns, which is process-wide
 * state, and takes it out again at the end.
 */
#include "internal/sched/offload.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "gtest/gtest.h"
#include "internal/sched/caller.h"
#include "internal/sched/condition.h"
#include "internal/sched/fiber.h"
#include "internal/sched/worker_pool.h"

namespace vornal::sched {
namespace {

// Polls `pred` about once a millisecond and gives up after 10 s, so a hang becomes a failed check.
// The deadline is looked at only after `pred` was false, so it is tried at least once.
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

// With no fiber current, OffloadTo calls straight through and never reaches RunOnPool. The two
// calls cover a result and void.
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
  // The value is move-only, so it must be moved all the way from the pool's thread to the fiber. A
  // default StatusOr is not ok, so the check below also shows that it was assigned.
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
  // `released` is still false, so the first call cannot have returned: the second fiber ran during
  // the wait, not after it.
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
      // The inner call finds no fiber on the blocking pool's thread and runs in place. Queued
      // instead, it would need a second thread while the outer call holds the first.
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
      // The optional<int> in OffloadTo stays empty here; RunOnPool rethrows on the fiber before it
      // is dereferenced.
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
    // No turns are installed, so SubmitInTurn submits directly, without a CallerScope of its own.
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
  // Submitted outside any CallerScope to the one thread that ran the fiber, so a caller left
  // behind there would show.
  pool.Submit([&] {
    on_pool = std::string(CurrentCaller());
    ran = true;
  });
  ASSERT_TRUE(ComesTrue([&] { return ran.load(); }));
  EXPECT_EQ(on_pool, "");
}

// Admits one call at a time, whoever makes it, and records the callers it saw.
class OneAtATime final : public OffloadTurns {
 public:
  void Enter(const CallerId& caller, absl::AnyInvocable<void() &&> start) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      entered_.push_back(caller == nullptr ? "" : *caller);
      if (running_) {
        waiting_.push_back(std::move(start));
        return;
      }
      // The first call takes the turn and starts at once; one that arrives before the matching
      // Leave is queued, and its fiber goes on to park.
      running_ = true;
    }
    std::move(start)();
  }
  void Leave(const CallerId& caller) override {
    absl::AnyInvocable<void() &&> next;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      left_.push_back(caller == nullptr ? "" : *caller);
      if (waiting_.empty()) {
        running_ = false;
        return;
      }
      // `running_` stays true: the turn passes straight to the oldest waiting call, and an Enter
      // arriving in between still queues.
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    // Run with `mutex_` released, as in Enter, so the lock is not held while the pool takes the
    // task.
    std::move(next)();
  }
  std::vector<std::string> entered() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return entered_;
  }
  std::vector<std::string> left() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return left_;
  }

 private:
  std::mutex mutex_;
  // True from the first admission until a Leave finds nobody waiting.
  bool running_ = false;
  std::deque<absl::AnyInvocable<void() &&>> waiting_;
  std::vector<std::string> entered_;
  std::vector<std::string> left_;
};

TEST(OffloadTest, TheInstalledTurnsAdmitEachCallAndTakeItsThreadBack) {
  // A call waits, its fiber parked, until the turns start it, runs as its caller, and gives its
  // turn back once it returned; the pool's other threads stay free meanwhile.
  OneAtATime turns;
  SetOffloadTurns(&turns);
  WorkerPool streams(OneThreadPool());
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  std::string second_ran_as;
  ASSERT_TRUE(Fiber::Start(streams, [&] {
    const CallerScope scope("mallory");
    Offload([&] {
      ++running;
      std::unique_lock<std::mutex> lock(mutex);
      released_cv.wait(lock, [&] { return released; });
    });
    ++finished;
  }));
  ASSERT_TRUE(ComesTrue([&] { return running.load() == 1; }));
  ASSERT_TRUE(Fiber::Start(streams, [&] {
    const CallerScope scope("victor");
    Offload([&] {
      ++running;
      second_ran_as = std::string(CurrentCaller());
    });
    ++finished;
  }));
  // Victor's call waits for its turn, holding neither the stream thread nor a pool thread.
  ASSERT_TRUE(ComesTrue([&] { return turns.entered().size() == 2; }));
  std::atomic<bool> other{false};
  ASSERT_TRUE(Fiber::Start(streams, [&] { other = true; }));
  EXPECT_TRUE(ComesTrue([&] { return other.load(); }));
  // Victor's call has entered but not begun, or this would be 2.
  EXPECT_EQ(running.load(), 1);
  {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  EXPECT_TRUE(ComesTrue([&] { return finished.load() == 2; }));
  // Its `start` ran inside the Leave of mallory's call, yet the task carries its own caller.
  EXPECT_EQ(second_ran_as, "victor");
  // A fiber may finish before its call's Leave, which runs only after the task has woken it, so
  // `finished` alone does not show that both turns came back.
  EXPECT_TRUE(ComesTrue([&] { return turns.left().size() == 2; }));
  EXPECT_EQ(turns.entered(), (std::vector<std::string>{"mallory", "victor"}));
  EXPECT_EQ(turns.left(), (std::vector<std::string>{"mallory", "victor"}));
  // `turns` is a local: later offloads must not find a pointer to it.
  SetOffloadTurns(nullptr);
}

}  // namespace
}  // namespace vornal::sched
