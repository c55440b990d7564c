#include "pkg/lua/large_stack.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/statusor.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace vornal::lua {
namespace {

// Callers run at once, each on a thread of its own: a thread handed two calls, or calls queued
// behind one another, would keep the bodies from all running together. (Each is a user of its
// own, so that no share bounds them, whatever the cores.)
TEST(LargeStackTest, ConcurrentCallersRunTogether) {
  constexpr int kCallers = 4;
  std::mutex mutex;
  std::condition_variable arrived;
  int running = 0;
  std::vector<pthread_t> threads(kCallers);
  std::vector<char> all_met(kCallers, 0);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      absl::StatusOr<std::unique_ptr<LargeStack>> stack =
          LargeStack::Acquire(absl::Now() + absl::Seconds(10), "user-" + std::to_string(i));
      ASSERT_TRUE(stack.ok()) << stack.status();
      (*stack)->Run([&] {
        std::unique_lock lock(mutex);
        threads[i] = pthread_self();
        ++running;
        arrived.notify_all();
        all_met[i] =
            arrived.wait_for(lock, std::chrono::seconds(10), [&] { return running == kCallers; });
      });
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_TRUE(all_met[i]) << i;
    for (int j = 0; j < i; ++j) EXPECT_FALSE(pthread_equal(threads[i], threads[j])) << i << j;
  }
}

// A native may make and run a sandbox of its own while its state runs.
TEST(LargeStackTest, ACallMayMakeAnother) {
  bool inner = false;
  absl::StatusOr<std::unique_ptr<LargeStack>> outer = LargeStack::Acquire(absl::Now());
  ASSERT_TRUE(outer.ok()) << outer.status();
  (*outer)->Run([&inner] {
    absl::StatusOr<std::unique_ptr<LargeStack>> stack = LargeStack::Acquire(absl::Now());
    ASSERT_TRUE(stack.ok()) << stack.status();
    (*stack)->Run([&inner] { inner = true; });
  });
  EXPECT_TRUE(inner);
}

// The parent's idle threads are not in a child of fork(): a call handed to one would wait for
// ever.
TEST(LargeStackTest, AForkedChildRunsCalls) {
  // The thread sanitizer ends a child of a multi-threaded process that starts a thread.
  const char* sanitizer = std::getenv("VORNAL_TEST_SANITIZER");
  if (sanitizer != nullptr && std::string_view(sanitizer) == "thread") {
    GTEST_SKIP() << "under the thread sanitizer";
  }
  LargeStack::Acquire(absl::Now()).value()->Run([] {});
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);
    bool ran = false;
    absl::StatusOr<std::unique_ptr<LargeStack>> stack = LargeStack::Acquire(absl::Now());
    if (stack.ok()) (*stack)->Run([&ran] { ran = true; });
    _exit(ran ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Past the bound a caller waits for a stack until its deadline: it gets the one that comes free
// in time, and an error, not the caller's own stack, when none does.
TEST(LargeStackTest, PastTheBoundACallerWaitsUntilItsDeadline) {
  SetMaxSandboxes(2);
  // Of two, an owner alone takes one; the other is the reserve, which another owner finds.
  absl::StatusOr<std::unique_ptr<LargeStack>> first = LargeStack::Acquire(absl::Now(), "alice");
  EXPECT_FALSE(LargeStack::Acquire(absl::Now(), "alice").ok());
  absl::StatusOr<std::unique_ptr<LargeStack>> second = LargeStack::Acquire(absl::Now(), "bob");
  ASSERT_TRUE(first.ok() && second.ok());
  const absl::Time start = absl::Now();
  absl::StatusOr<std::unique_ptr<LargeStack>> late =
      LargeStack::Acquire(start + absl::Milliseconds(200), "carol");
  EXPECT_EQ(late.status().code(), absl::StatusCode::kResourceExhausted) << late.status();
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(200));

  std::thread release([&first] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first->reset();
  });
  absl::StatusOr<std::unique_ptr<LargeStack>> waited =
      LargeStack::Acquire(absl::Now() + absl::Seconds(10), "carol");
  release.join();
  ASSERT_TRUE(waited.ok()) << waited.status();
  bool ran = false;
  (*waited)->Run([&ran] { ran = true; });
  EXPECT_TRUE(ran);
  waited->reset();
  second->reset();
  SetMaxSandboxes(64);
}

// Counts its waits; otherwise waits as the default does.
class CountingWaiter final : public Waiter {
 public:
  explicit CountingWaiter(std::shared_ptr<std::atomic<int>> waits) : waits_(std::move(waits)) {}
  bool WaitUntil(std::unique_lock<std::mutex>& lock, absl::Time deadline,
                 absl::FunctionRef<bool()> done) override {
    waits_->fetch_add(1);
    if (deadline == absl::InfiniteFuture()) {
      condition_.wait(lock, done);
      return true;
    }
    return condition_.wait_until(lock, absl::ToChronoTime(deadline), done);
  }
  void NotifyAll() override { condition_.notify_all(); }

 private:
  const std::shared_ptr<std::atomic<int>> waits_;
  std::condition_variable condition_;
};

// An owner alone holds all but the reserve (one of eight), which serves another owner at once;
// under contention a freed stack goes to the waiting caller whose owner holds fewest, though
// another owner's caller waited longer, and the reserve is kept for owners that hold little.
TEST(LargeStackTest, AFreedStackGoesToTheOwnerThatHoldsFewest) {
  SetMaxSandboxes(8);
  absl::Cleanup restore = [] { SetMaxSandboxes(64); };
  std::vector<std::unique_ptr<LargeStack>> alice;
  for (int i = 0; i < 7; ++i) {
    absl::StatusOr<std::unique_ptr<LargeStack>> stack = LargeStack::Acquire(absl::Now(), "alice");
    ASSERT_TRUE(stack.ok()) << i << ": " << stack.status();
    alice.push_back(*std::move(stack));
  }
  EXPECT_FALSE(LargeStack::Acquire(absl::Now(), "alice").ok()) << "the reserve is not hers";
  absl::StatusOr<std::unique_ptr<LargeStack>> bob = LargeStack::Acquire(absl::Now(), "bob");
  ASSERT_TRUE(bob.ok()) << "the reserve serves a newcomer at once: " << bob.status();
  std::mutex mutex;
  std::vector<std::string> served;
  std::vector<std::unique_ptr<LargeStack>> got;
  auto acquire = [&](std::string owner) {
    absl::StatusOr<std::unique_ptr<LargeStack>> stack =
        LargeStack::Acquire(absl::Now() + absl::Seconds(10), owner);
    ASSERT_TRUE(stack.ok()) << owner << ": " << stack.status();
    std::lock_guard lock(mutex);
    served.push_back(owner);
    got.push_back(*std::move(stack));
  };
  std::vector<std::thread> callers;
  callers.emplace_back(acquire, "alice");
  ASSERT_TRUE([] {
    const absl::Time until = absl::Now() + absl::Seconds(10);
    while (SandboxWaitersForTest() < 1 && absl::Now() < until)
      absl::SleepFor(absl::Milliseconds(1));
    return SandboxWaitersForTest() == 1;
  }());
  callers.emplace_back(acquire, "bob");
  ASSERT_TRUE([] {
    const absl::Time until = absl::Now() + absl::Seconds(10);
    while (SandboxWaitersForTest() < 2 && absl::Now() < until)
      absl::SleepFor(absl::Milliseconds(1));
    return SandboxWaitersForTest() == 2;
  }());
  // Alice's first stack back is the reserve again; the second goes to Bob, not to her.
  alice.pop_back();
  alice.pop_back();
  {
    const absl::Time until = absl::Now() + absl::Seconds(10);
    while (absl::Now() < until) {
      {
        std::lock_guard lock(mutex);
        if (!served.empty()) break;
      }
      absl::SleepFor(absl::Milliseconds(1));
    }
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(served, std::vector<std::string>{"bob"});
  }
  EXPECT_EQ(SandboxWaitersForTest(), 1u) << "Alice still waits";
  alice.clear();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(served, (std::vector<std::string>{"bob", "alice"}));
}

// Callers waiting for a stack are served in order of arrival, each before its deadline, and
// the wait for a run goes through the installed waiters.
TEST(LargeStackTest, CallersWaitInTurnAndRunsWaitThroughTheInstalledWaiters) {
  SetMaxSandboxes(1);
  absl::Cleanup restore = [] {
    SetWaiterFactory(nullptr);
    SetMaxSandboxes(64);
  };
  absl::StatusOr<std::unique_ptr<LargeStack>> held = LargeStack::Acquire(absl::Now());
  ASSERT_TRUE(held.ok()) << held.status();
  std::mutex mutex;
  std::vector<char> served;
  auto acquire_and_run = [&mutex, &served](char name) {
    absl::StatusOr<std::unique_ptr<LargeStack>> stack =
        LargeStack::Acquire(absl::Now() + absl::Seconds(10));
    ASSERT_TRUE(stack.ok()) << name << ": " << stack.status();
    std::lock_guard lock(mutex);
    served.push_back(name);
  };
  std::vector<std::thread> callers;
  size_t waiting = 0;
  for (const char name : {'a', 'b', 'c'}) {
    callers.emplace_back(acquire_and_run, name);
    ++waiting;
    const absl::Time until = absl::Now() + absl::Seconds(10);
    while (SandboxWaitersForTest() < waiting && absl::Now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(SandboxWaitersForTest(), waiting) << name;
  }
  const absl::Time released = absl::Now();
  held->reset();
  for (std::thread& caller : callers) caller.join();
  EXPECT_LT(absl::Now() - released, absl::Seconds(5));
  EXPECT_EQ(served, (std::vector<char>{'a', 'b', 'c'}));

  const auto waits = std::make_shared<std::atomic<int>>(0);
  SetWaiterFactory([waits] { return std::make_unique<CountingWaiter>(waits); });
  absl::StatusOr<std::unique_ptr<LargeStack>> stack = LargeStack::Acquire(absl::Now());
  ASSERT_TRUE(stack.ok()) << stack.status();
  (*stack)->Run([] {});
  EXPECT_GT(waits->load(), 0) << "the wait for the run";
}

}  // namespace
}  // namespace vornal::lua
