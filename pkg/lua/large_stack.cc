#include "pkg/lua/large_stack.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "internal/budget/fair_share.h"
#include "internal/budget/holder.h"
#include "internal/sched/timer_thread.h"
#include "pkg/lua/limits.h"
#include "pkg/lua/take_back.h"
#include "pkg/util/stack_guard.h"

namespace vornal::lua {
namespace {

// How long a thread waits for its next sandbox before it ends. Lambda runs come in bursts; a
// thread that outlives a burst costs only its stack's touched pages.
constexpr std::chrono::seconds kIdleLifetime{60};

size_t DefaultMaxSandboxes() { return 2 * std::max(1u, std::thread::hardware_concurrency()); }

class ThreadWaiter final : public Waiter {
 public:
  bool WaitUntil(std::unique_lock<std::mutex>& lock, absl::Time deadline,
                 absl::FunctionRef<bool()> done) override {
    if (deadline == absl::InfiniteFuture()) {
      condition_.wait(lock, done);
      return true;
    }
    while (!done()) {
      const absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) return false;
      condition_.wait_for(lock, absl::ToChronoNanoseconds(left));
    }
    return true;
  }
  void NotifyAll() override { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

// An installed factory, never freed: a wait may be making its waiter with one as another is
// installed. No lock guards them, so that a child of fork() never finds one held; each keeps
// the one it replaced, so that none is lost.
struct InstalledFactory {
  WaiterFactory make;
  const InstalledFactory* replaced;
};

std::atomic<const InstalledFactory*> installed_factory{nullptr};

std::unique_ptr<Waiter> NewWaiter() {
  const InstalledFactory* factory = installed_factory.load(std::memory_order_acquire);
  if (factory == nullptr || !factory->make) return std::make_unique<ThreadWaiter>();
  return factory->make();
}

}  // namespace

// One call handed to a thread, on the caller's stack.
struct StackCall {
  explicit StackCall(absl::FunctionRef<void()> body) : body(body) {}
  absl::FunctionRef<void()> body;
  bool done = false;
  const std::unique_ptr<Waiter> finished = NewWaiter();
};

// Every field but taken_back is guarded by the mutex of the process's StackThreads.
struct LargeStack::Thread {
  StackCall* call = nullptr;
  // Held by a LargeStack; otherwise in the idle list.
  bool leased = true;
  // Whose lease it is (see LargeStack::Acquire), and the share it counts in.
  budget::HolderId holder = budget::kServerHolder;
  budget::FairShare* share = nullptr;
  // A user's script check, which may be taken back; when it was granted.
  bool reclaimable = false;
  std::chrono::steady_clock::time_point since;
  // Set under the mutex once the lease is taken back; its sandbox's hook reads it without.
  std::atomic<bool> taken_back{false};
  std::condition_variable wake;
};

namespace {

// Waits longer than this are waited in turns of it, so that a far deadline cannot overflow the
// steady clock.
constexpr absl::Duration kLongestWait = absl::Hours(24);

// `a - b`, at least 0: a holder's threads may be counted in a share that was replaced.
size_t Less(size_t a, size_t b) { return a > b ? a - b : 0; }

// The sandboxes' shares: the standard shape, except that two or more keep one in reserve, so
// that another user's run or check finds one at once beside a user that took the rest.
budget::FairShare::Config SandboxShare(size_t max) {
  return budget::FairShare::Shaped(max, /*min_reserve=*/1);
}

// The threads and their hand-over.
class StackThreads {
 public:
  absl::StatusOr<LargeStack::Thread*> Lease(absl::Time deadline, const std::string& owner,
                                            LargeStack::Hold hold);
  void Release(LargeStack::Thread* thread);
  void Run(LargeStack::Thread* thread, StackCall& call);
  void SetMax(size_t max) {
    auto share = std::make_unique<budget::FairShare>(SandboxShare(max));
    std::lock_guard lock(mutex_);
    // Leases of the share replaced still give their units back to it, so it is kept.
    if (share_ != nullptr) retired_.push_back(std::move(share_));
    share_ = std::move(share);
  }
  size_t WaitersForTest() { return Share().waiting(); }

 private:
  using Clock = std::chrono::steady_clock;
  // A user's wait for a thread, on its caller's stack while no check was taken back for it.
  struct Wait {
    budget::HolderId holder;
  };

  static void* Main(void* arg);
  void Serve(LargeStack::Thread* thread);
  // Grants `thread` to a lease of `holder` in `share`.
  void LeaseLocked(LargeStack::Thread* thread, budget::HolderId holder, budget::FairShare& share,
                   LargeStack::Hold hold) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes back a check for each wait that the rule of LargeStack::Acquire allows one for now,
  // and has the timer look again when the next check it would take has held its thread long
  // enough.
  void TakeBackLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void LookAgainAtLocked(Clock::time_point at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  budget::FairShare& Share() {
    std::lock_guard lock(mutex_);
    return *share_;
  }

  std::mutex mutex_;
  // Who holds the sandboxes: the rule of budget::FairShare between the users, the server's own
  // work (no owner) a holder of its own. A wait there parks a fiber.
  std::unique_ptr<budget::FairShare> share_ =
      std::make_unique<budget::FairShare>(SandboxShare(DefaultMaxSandboxes()));
  std::vector<std::unique_ptr<budget::FairShare>> retired_;
  // Threads waiting for a sandbox; the last one to finish is taken first, so that a caller
  // that makes one sandbox after another keeps to one thread and its malloc arena.
  std::vector<LargeStack::Thread*> idle_;
  // The leased threads of users' script checks, in the order they were granted.
  std::vector<LargeStack::Thread*> checks_;
  // The users' waits that no check was taken back for yet, in order of arrival.
  std::vector<Wait*> owed_;
  // Runs the looks again; made at the first, kept to the end of the process. Its own, not the
  // process's shared timers: a child of fork() makes its StackThreads anew, and with them a
  // timer thread that runs there. A look is armed only when it comes sooner than the one armed
  // (`look_at_`; max: none).
  std::unique_ptr<sched::TimerThread> timers_;
  Clock::time_point look_at_ = Clock::time_point::max();
  // When the last check was taken back.
  Clock::time_point last_take_back_ = Clock::time_point::min();
};

absl::StatusOr<LargeStack::Thread*> StackThreads::Lease(absl::Time deadline,
                                                        const std::string& owner,
                                                        LargeStack::Hold hold) {
  const budget::HolderId holder =
      owner.empty() ? budget::kServerHolder : budget::HolderOfAccount(owner);
  budget::FairShare& share = Share();
  if (!share.TryAcquire(holder, 1)) {
    Wait wait{holder};
    if (holder != budget::kServerHolder) {
      std::lock_guard lock(mutex_);
      owed_.push_back(&wait);
      TakeBackLocked();
    }
    bool granted = false;
    while (!granted) {
      const absl::Duration left = std::min(deadline - absl::Now(), kLongestWait);
      granted = share.Acquire(holder, 1,
                              budget::FairShare::Clock::now() +
                                  absl::ToChronoNanoseconds(std::max(left, absl::ZeroDuration())));
      if (!granted && absl::Now() >= deadline) break;
    }
    if (holder != budget::kServerHolder) {
      std::lock_guard lock(mutex_);
      std::erase(owed_, &wait);
    }
    if (!granted) return absl::ResourceExhaustedError(kEverySandboxAtWork);
  }
  std::unique_lock lock(mutex_);
  if (!idle_.empty()) {
    LargeStack::Thread* thread = idle_.back();
    idle_.pop_back();
    thread->leased = true;
    LeaseLocked(thread, holder, share, hold);
    return thread;
  }
  auto* thread = new LargeStack::Thread;
  LeaseLocked(thread, holder, share, hold);
  lock.unlock();
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_t id;
    started = pthread_attr_setstacksize(&attr, kSandboxStackBytes) == 0 &&
              pthread_attr_setguardsize(&attr, util::kStackGuardBytes) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&id, &attr, &StackThreads::Main, thread) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) return thread;
  lock.lock();
  std::erase(checks_, thread);
  lock.unlock();
  delete thread;
  share.Release(holder);
  return absl::ResourceExhaustedError(
      "no thread could be started for a Lua sandbox: try again later");
}

void StackThreads::LeaseLocked(LargeStack::Thread* thread, budget::HolderId holder,
                               budget::FairShare& share, LargeStack::Hold hold) {
  thread->holder = holder;
  thread->share = &share;
  thread->taken_back.store(false, std::memory_order_relaxed);
  thread->reclaimable = hold == LargeStack::Hold::kReclaimable && holder != budget::kServerHolder;
  if (!thread->reclaimable) return;
  thread->since = Clock::now();
  checks_.push_back(thread);
  // A holder that grew may now hold enough to give a waiter one.
  if (!owed_.empty()) TakeBackLocked();
}

void StackThreads::TakeBackLocked() {
  if (owed_.empty() || checks_.empty()) return;
  // The checks that may still be taken, each with what its holder holds less those on their
  // way back.
  absl::flat_hash_map<budget::HolderId, size_t> going;
  for (const LargeStack::Thread* thread : checks_) {
    if (thread->taken_back.load(std::memory_order_relaxed)) ++going[thread->holder];
  }
  std::vector<HeldCheck> held;
  std::vector<LargeStack::Thread*> threads;
  for (LargeStack::Thread* thread : checks_) {
    if (thread->taken_back.load(std::memory_order_relaxed)) continue;
    held.push_back(
        {.holder = thread->holder,
         .holder_holds = Less(thread->share->HeldBy(thread->holder), going[thread->holder]),
         .since = thread->since});
    threads.push_back(thread);
  }
  const Clock::time_point now = Clock::now();
  const Clock::duration after = absl::ToChronoNanoseconds(kTakeBackAfter);
  const Clock::duration spacing =
      after / static_cast<int64_t>(std::max<size_t>(1, share_->capacity()));
  Clock::time_point next = Clock::time_point::max();
  for (auto wait = owed_.begin(); wait != owed_.end() && !held.empty();) {
    const budget::HolderId waiter = (*wait)->holder;
    const auto waiter_going = going.find(waiter);
    const size_t waiter_holds =
        Less(share_->HeldBy(waiter), waiter_going == going.end() ? 0 : waiter_going->second);
    const std::optional<size_t> chosen = CheckToTakeBack(held, waiter, waiter_holds);
    if (!chosen.has_value()) {
      ++wait;
      continue;
    }
    if (now - held[*chosen].since < after) {
      next = std::min(next, held[*chosen].since + after);
      ++wait;
      continue;
    }
    // One at a time, spaced over the time a check may keep its sandbox: taken back together,
    // every sandbox would change hands in the same instant, and a waiter that came just after
    // would wait a whole turn behind the users served then.
    if (now < last_take_back_ + spacing) {
      next = std::min(next, last_take_back_ + spacing);
      break;
    }
    last_take_back_ = now;
    LargeStack::Thread* thread = threads[*chosen];
    thread->taken_back.store(true, std::memory_order_relaxed);
    ++going[thread->holder];
    for (HeldCheck& check : held) {
      if (check.holder == thread->holder) --check.holder_holds;
    }
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(*chosen));
    threads.erase(threads.begin() + static_cast<std::ptrdiff_t>(*chosen));
    wait = owed_.erase(wait);
  }
  if (next != Clock::time_point::max()) LookAgainAtLocked(next);
}

void StackThreads::LookAgainAtLocked(Clock::time_point at) {
  if (at >= look_at_) return;
  look_at_ = at;
  if (timers_ == nullptr) timers_ = std::make_unique<sched::TimerThread>();
  timers_->After(absl::FromChrono(at - Clock::now()), [this, at] {
    std::lock_guard lock(mutex_);
    if (look_at_ == at) look_at_ = Clock::time_point::max();
    TakeBackLocked();
  });
}

void StackThreads::Release(LargeStack::Thread* thread) {
  budget::FairShare* share;
  budget::HolderId holder;
  {
    std::lock_guard lock(mutex_);
    thread->leased = false;
    idle_.push_back(thread);
    if (thread->reclaimable) std::erase(checks_, thread);
    thread->reclaimable = false;
    share = std::exchange(thread->share, nullptr);
    holder = thread->holder;
  }
  // The next waiter, woken, finds the thread idle.
  share->Release(holder);
}

void StackThreads::Run(LargeStack::Thread* thread, StackCall& call) {
  std::unique_lock lock(mutex_);
  thread->call = &call;
  thread->wake.notify_one();
  call.finished->WaitUntil(lock, absl::InfiniteFuture(), [&call] { return call.done; });
}

}  // namespace

// The threads of this process; never destroyed, as idle threads wait on them until the process
// ends. A child of fork() has none of its parent's threads, and its copy of their lock may be
// held: it starts a set of its own.
static StackThreads*& ProcessThreads() {
  static StackThreads* threads = [] {
    pthread_atfork(nullptr, nullptr, [] { ProcessThreads() = new StackThreads; });
    return new StackThreads;
  }();
  return threads;
}

namespace {

void* StackThreads::Main(void* arg) {
  ProcessThreads()->Serve(static_cast<LargeStack::Thread*>(arg));
  return nullptr;
}

void StackThreads::Serve(LargeStack::Thread* thread) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (StackCall* call = thread->call; call != nullptr) {
      lock.unlock();
      call->body();
      lock.lock();
      // The caller may return, and its call go, as soon as the lock is released.
      call->done = true;
      call->finished->NotifyAll();
      thread->call = nullptr;
      continue;
    }
    if (thread->leased) {
      thread->wake.wait(lock);
      continue;
    }
    if (!thread->wake.wait_for(lock, kIdleLifetime,
                               [thread] { return thread->leased || thread->call != nullptr; })) {
      // Still idle under the lock, so nobody holds it: it leaves the list and ends.
      std::erase(idle_, thread);
      delete thread;
      return;
    }
  }
}

}  // namespace

void SetMaxSandboxes(size_t max) { ProcessThreads()->SetMax(max); }

size_t SandboxWaitersForTest() { return ProcessThreads()->WaitersForTest(); }

void SetWaiterFactory(WaiterFactory factory) {
  auto* installed = new InstalledFactory{std::move(factory), installed_factory.load()};
  while (!installed_factory.compare_exchange_weak(installed->replaced, installed,
                                                  std::memory_order_acq_rel)) {
  }
}

absl::StatusOr<std::unique_ptr<LargeStack>> LargeStack::Acquire(absl::Time deadline,
                                                                const std::string& owner,
                                                                Hold hold) {
  absl::StatusOr<Thread*> thread = ProcessThreads()->Lease(deadline, owner, hold);
  if (!thread.ok()) return thread.status();
  return std::unique_ptr<LargeStack>(new LargeStack(*thread));
}

LargeStack::~LargeStack() { ProcessThreads()->Release(thread_); }

bool LargeStack::TakenBack() const { return thread_->taken_back.load(std::memory_order_relaxed); }

void LargeStack::Run(absl::FunctionRef<void()> body) {
  StackCall call(body);
  ProcessThreads()->Run(thread_, call);
}

}  // namespace vornal::lua
