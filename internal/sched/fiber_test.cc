#include "internal/sched/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/sched/condition.h"
#include "internal/sched/testing/gate.h"
#include "internal/sched/testing/stack_use.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"

namespace vornal::sched {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Waits on the calling thread until `pred` holds or 10 s passed.
template <class Pred>
bool SoonTrue(Pred pred) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

WorkerPool::Options Bounded(size_t threads) {
  WorkerPool::Options options;
  options.max_threads = threads;
  return options;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// A deep call (a store request, say): touches `bytes` of the stack once. Not inlined, so that
// its frame is gone when it returns.
__attribute__((noinline)) void TouchStack(size_t bytes) {
  volatile char* scratch = static_cast<volatile char*>(__builtin_alloca(bytes));
  for (size_t j = 0; j < bytes; j += 1024) scratch[j] = static_cast<char>(j);
}

size_t Mappings() {
  std::ifstream maps("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(maps, line);) ++n;
  return n;
}

using testing::Gate;

TEST(FiberTest, ParkedFibersHoldNoThreadAndContinueOnAnyOfThePool) {
  WorkerPool pool(Bounded(4));
  Gate gate;
  constexpr int kFibers = 2000;
  std::atomic<int> done{0};
  std::mutex threads_mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(Fiber::Start(pool, [&] {
      gate.Pass();
      {
        const std::lock_guard<std::mutex> lock(threads_mutex);
        threads.insert(std::this_thread::get_id());
      }
      done.fetch_add(1);
    }));
  }
  // Two thousand waits on four threads: only parking lets every fiber reach the gate.
  ASSERT_TRUE(SoonTrue([&] { return gate.waiting.load() == kFibers; }));
  EXPECT_LE(pool.ThreadCountForTest(), 4u);
  EXPECT_EQ(Fiber::StacksInUseForTest(), static_cast<size_t>(kFibers));
  gate.Open();
  ASSERT_TRUE(SoonTrue([&] { return done.load() == kFibers; }));
  EXPECT_LE(threads.size(), 4u);
  ASSERT_TRUE(SoonTrue([] { return Fiber::StacksInUseForTest() == 0; }));
}

TEST(FiberTest, AWakeThatComesWhileTheFiberParksIsNotLost) {
  // The notifier changes the state under the mutex, then notifies outside it, as the
  // connection's I/O thread does: some of these land between registration and suspension.
  WorkerPool pool(Bounded(2));
  constexpr int kRounds = 20000;
  std::mutex mutex;
  Condition changed;
  int produced = 0;
  std::atomic<int> consumed{0};
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    for (int i = 1; i <= kRounds; ++i) {
      std::unique_lock<std::mutex> lock(mutex);
      changed.Wait(lock, [&] { return produced >= i; });
      consumed.store(i);
    }
  }));
  for (int i = 1; i <= kRounds; ++i) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      produced = i;
    }
    changed.NotifyAll();
    while (consumed.load() < i - 8) std::this_thread::yield();
  }
  EXPECT_TRUE(SoonTrue([&] { return consumed.load() == kRounds; }));
}

TEST(FiberTest, TimedWaitsAndPausesEndOnTheTimerWithoutAThread) {
  WorkerPool pool(Bounded(1));
  TimerThread timers;
  std::mutex mutex;
  Condition never;
  std::atomic<int> waiting{0};
  std::atomic<int> finished{0};
  std::atomic<bool> timed_out{false};
  const auto start = Clock::now();
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    waiting.fetch_add(1);
    timed_out = !never.WaitUntil(lock, timers, Clock::now() + std::chrono::seconds(1),
                                 [] { return false; });
    finished.fetch_add(1);
  }));
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    waiting.fetch_add(1);
    PauseFor(timers, std::chrono::seconds(1));
    finished.fetch_add(1);
  }));
  // Both wait at once on the pool's one thread: a wait that held it would keep the other
  // from starting until it ended.
  ASSERT_TRUE(SoonTrue([&] { return waiting.load() == 2; }));
  EXPECT_EQ(finished.load(), 0);
  ASSERT_TRUE(SoonTrue([&] { return finished.load() == 2; }));
  EXPECT_TRUE(timed_out.load());
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
}

TEST(FiberTest, ATimerThatFiresBeforeTheFiberParksStillWakesIt) {
  WorkerPool pool(Bounded(1));
  TimerThread timers;
  std::atomic<int> pauses{0};
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    // Due at once: the timer thread runs it while the fiber is still on its way to park.
    for (int i = 0; i < 3000; ++i) {
      PauseFor(timers, std::chrono::microseconds(1));
      pauses.fetch_add(1);
    }
  }));
  EXPECT_TRUE(SoonTrue([&] { return pauses.load() == 3000; })) << pauses.load();
}

TEST(FiberTest, ANotifiedTimedWaitReturnsTrueBeforeItsDeadline) {
  WorkerPool pool;
  TimerThread timers;
  Gate gate;
  std::atomic<int> result{-1};
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.waiting.fetch_add(1);
    result = gate.opened.WaitUntil(lock, timers, Clock::now() + std::chrono::seconds(30),
                                   [&] { return gate.open; })
                 ? 1
                 : 0;
  }));
  ASSERT_TRUE(SoonTrue([&] { return gate.waiting.load() == 1; }));
  gate.Open();
  ASSERT_TRUE(SoonTrue([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 1);
}

TEST(FiberTest, AFiberMutexIsHeldAcrossAParkWhileAThreadWaitsForIt) {
  WorkerPool pool(Bounded(2));
  FiberMutex send;
  Gate gate;
  std::atomic<bool> fiber_holds{false};
  std::atomic<bool> thread_got_it{false};
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    const std::lock_guard<FiberMutex> lock(send);
    fiber_holds = true;
    gate.Pass();  // may continue on the other thread of the pool
  }));
  ASSERT_TRUE(SoonTrue([&] { return gate.waiting.load() == 1; }));
  std::thread other([&] {
    const std::lock_guard<FiberMutex> lock(send);
    thread_got_it = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(thread_got_it.load());
  gate.Open();
  other.join();
  EXPECT_TRUE(thread_got_it.load());
}

TEST(FiberTest, AParkedFiberKeepsOnlyThePagesOfItsLiveFrames) {
  // A sanitizer's shadow and quarantine move the process's memory by more than this measures.
  if (std::getenv("VORNAL_TEST_SANITIZER") != nullptr) GTEST_SKIP() << "under a sanitizer";
  WorkerPool pool(Bounded(8));
  Gate gate;
  constexpr int kFibers = 400;
  constexpr size_t kDeep = 160 * 1024;
  std::atomic<int> done{0};
  const size_t before = ResidentBytes();
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(Fiber::Start(pool, [&] {
      TouchStack(kDeep);
      gate.Pass();
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(SoonTrue([&] { return gate.waiting.load() == kFibers; }));
  // Kept resident, the stacks would hold 400 x 160 KiB = 62.5 MiB.
  EXPECT_LT(ResidentBytes() - std::min(before, ResidentBytes()), size_t{16} << 20);
  gate.Open();
  ASSERT_TRUE(SoonTrue([&] { return done.load() == kFibers; }));
}

TEST(FiberTest, ThousandsOfStacksTakeAFewMappingsWhereTheKernelMarksGuardsInside) {
  void* probe = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(probe, MAP_FAILED);
  const bool inside = ::madvise(probe, 4096, 102 /* MADV_GUARD_INSTALL */) == 0;
  ::munmap(probe, 8192);
  if (!inside) GTEST_SKIP() << "this kernel makes every guard page a mapping of its own";

  WorkerPool pool(Bounded(4));
  Gate gate;
  constexpr int kFibers = 4096;
  std::atomic<int> done{0};
  const size_t before = Mappings();
  for (int i = 0; i < kFibers; ++i) {
    ASSERT_TRUE(Fiber::Start(pool, [&] {
      gate.Pass();
      done.fetch_add(1);
    }));
  }
  ASSERT_TRUE(SoonTrue([&] { return gate.waiting.load() == kFibers; }));
  // A guard per stack as a mapping of its own would add 8,192.
  EXPECT_LT(Mappings() - before, 400u);
  gate.Open();
  ASSERT_TRUE(SoonTrue([&] { return done.load() == kFibers; }));
}

TEST(FiberTest, AFiberWhoseInputNeverRunsOutLetsTheOthersOfItsPoolRun) {
  // One thread: a busy fiber that never yielded would keep it until its input ran out, and
  // the other fiber, already queued, would only run after it.
  WorkerPool pool(Bounded(1));
  std::atomic<bool> other_ran{false};
  std::atomic<int> busy_steps_before_other{-1};
  std::atomic<bool> busy_done{false};
  constexpr int kSteps = 2000;
  ASSERT_TRUE(Fiber::Start(pool, [&] {
    for (int i = 0; i < kSteps; ++i) {
      Fiber::YieldIfOverBudget();
      if (other_ran.load() && busy_steps_before_other.load() < 0) busy_steps_before_other = i;
      TouchStack(1024);
    }
    busy_done = true;
  }));
  ASSERT_TRUE(Fiber::Start(pool, [&] { other_ran = true; }));
  ASSERT_TRUE(SoonTrue([&] { return busy_done.load(); }));
  ASSERT_TRUE(other_ran.load());
  EXPECT_GE(busy_steps_before_other.load(), 0);
  EXPECT_LE(busy_steps_before_other.load(), Fiber::kSliceChecks + 1);
}

TEST(FiberTest, YieldingOnAPlainThreadDoesNothing) {
  for (int i = 0; i < 2 * Fiber::kSliceChecks; ++i) Fiber::YieldIfOverBudget();
  EXPECT_EQ(Fiber::Current(), nullptr);
}

// A frame larger than a page that touches its far end first (a 16 KiB read buffer, say) must
// meet the guard below the stack, not step over it into the next fiber's stack below.
TEST(FiberTest, AnOverflowWithLargeFramesStopsOnTheGuard) {
  WorkerPool pool(Bounded(1));
  EXPECT_EXIT(
      {
        (void)Fiber::Start(pool, [] {
          const char* low = Fiber::Current()->StackLowForTest();
          testing::OverflowOnto(low - Fiber::kGuardSize, low);
        });
        std::this_thread::sleep_for(std::chrono::seconds(5));
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "fault in the stack guard");
}

}  // namespace
}  // namespace vornal::sched
