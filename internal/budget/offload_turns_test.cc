/*
 * Checks that one account's blocking calls leave threads of the offload pool to others, and that
 * callers map to the expected holders. The pool test holds calls on a condition variable, uses
 * atomic counters to see when the pool has settled, then releases them and waits for all to
 * finish.
 */
#include "internal/budget/offload_turns.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "internal/sched/caller.h"
#include "internal/sched/fiber.h"
#include "internal/sched/offload.h"
#include "internal/sched/worker_pool.h"

namespace vornal::budget {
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

TEST(OffloadTurnsTest, OneUsersBlockedCallsLeaveTheBlockingPoolToOthers) {
  // Twice the pool's threads of one user's calls block: alone, the user runs on every thread
  // but the reserve; another user's call still runs at once, and the blocked user's waiting
  // calls run once its first ones return.
  InstallOffloadTurns();
  const size_t threads = sched::OffloadThreads();
  // Of the 2 * threads calls started below, this many run at first; the other threads + reserve
  // wait their turn.
  const size_t alone = threads - FairShare::Shaped(threads).reserve;
  ASSERT_LT(alone, threads);
  sched::WorkerPool streams;
  std::mutex mutex;
  std::condition_variable released_cv;
  bool released = false;
  std::atomic<size_t> blocked{0};
  std::atomic<size_t> finished{0};
  for (size_t i = 0; i < 2 * threads; ++i) {
    ASSERT_TRUE(sched::Fiber::Start(streams, [&] {
      const sched::CallerScope scope("mallory");
      sched::Offload([&] {
        ++blocked;
        std::unique_lock<std::mutex> lock(mutex);
        released_cv.wait(lock, [&] { return released; });
      });
      ++finished;
    }));
  }
  ASSERT_TRUE(ComesTrue([&] { return blocked.load() == alone; }));
  std::atomic<bool> other_done{false};
  ASSERT_TRUE(sched::Fiber::Start(streams, [&] {
    const sched::CallerScope scope("victor");
    sched::Offload([] {});
    other_done = true;
  }));
  EXPECT_TRUE(ComesTrue([&] { return other_done.load(); }));
  // The second account's call ran and returned its thread without letting in another call of the
  // first.
  EXPECT_EQ(blocked.load(), alone);
  {
    // Setting the flag under the mutex keeps a call that has just tested it from missing the
    // notification and sleeping on.
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  released_cv.notify_all();
  // The fibers use the test's locals by reference, so they must finish before it returns.
  EXPECT_TRUE(ComesTrue([&] { return finished.load() == 2 * threads; }));
  sched::SetOffloadTurns(nullptr);
}

TEST(OffloadTurnsTest, AnAccountIsOneHolderAndTheServerIsItsOwn) {
  EXPECT_EQ(HolderOfCaller(nullptr), kServerHolder);
  EXPECT_EQ(HolderOfCaller(std::make_shared<const std::string>("")), kServerHolder);
  EXPECT_EQ(HolderOfCaller(std::make_shared<const std::string>("alice")), HolderOfAccount("alice"));
  EXPECT_NE(HolderOfCaller(std::make_shared<const std::string>("alice")), kServerHolder);
}

}  // namespace
}  // namespace vornal::budget
