#include "pkg/lua/large_stack.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/time/clock.h"
#include "pkg/lua/limits.h"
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

// Every field is guarded by the mutex of the process's StackThreads.
struct LargeStack::Thread {
  StackCall* call = nullptr;
  // Held by a LargeStack; otherwise in the idle list.
  bool leased = true;
  // Whose lease it is (see LargeStack::Acquire); guarded by the threads' mutex.
  std::string owner;
  std::condition_variable wake;
};

namespace {

// The threads and their hand-over.
class StackThreads {
 public:
  absl::StatusOr<LargeStack::Thread*> Lease(absl::Time deadline, const std::string& owner);
  void Release(LargeStack::Thread* thread);
  void Run(LargeStack::Thread* thread, StackCall& call);
  void SetMax(size_t max) {
    std::lock_guard lock(mutex_);
    max_ = std::max<size_t>(1, max);
    GrantWaiting();
  }

 private:
  // A caller waiting for a lease, on its stack.
  struct LeaseWait {
    std::string owner;
    bool granted = false;
    const std::unique_ptr<Waiter> waiter = NewWaiter();
  };

  static void* Main(void* arg);
  void Serve(LargeStack::Thread* thread);
  // Hands the leases there is room for to the first waiting callers, each woken alone: woken
  // all at once, every waiter would take a thread of its pool to find the lease gone.
  void GrantWaiting();
  // Whether `owner` may take one more lease: one owner holds at most half of them; callers
  // without an owner only the whole.
  bool OwnerHasRoom(const std::string& owner) const {
    if (owner.empty()) return true;
    auto it = owned_.find(owner);
    return it == owned_.end() || it->second < std::max<size_t>(1, max_ / 2);
  }
  void CountLease(const std::string& owner) {
    if (!owner.empty()) ++owned_[owner];
  }
  void UncountLease(const std::string& owner) {
    if (owner.empty()) return;
    auto it = owned_.find(owner);
    if (it != owned_.end() && --it->second == 0) owned_.erase(it);
  }

  std::mutex mutex_;
  size_t max_ = DefaultMaxSandboxes();
  // Leases held, counting those granted to waiting callers that have not yet returned.
  size_t leased_ = 0;
  // In order of arrival.
  std::deque<LeaseWait*> waiting_;
  // Leases held (and granted) by owner.
  std::unordered_map<std::string, size_t> owned_;
  // Threads waiting for a sandbox; the last one to finish is taken first, so that a caller
  // that makes one sandbox after another keeps to one thread and its malloc arena.
  std::vector<LargeStack::Thread*> idle_;
};

absl::StatusOr<LargeStack::Thread*> StackThreads::Lease(absl::Time deadline,
                                                        const std::string& owner) {
  std::unique_lock lock(mutex_);
  if (leased_ < max_ && OwnerHasRoom(owner)) {
    ++leased_;
    CountLease(owner);
  } else {
    LeaseWait wait;
    wait.owner = owner;
    waiting_.push_back(&wait);
    if (!wait.waiter->WaitUntil(lock, deadline, [&wait] { return wait.granted; })) {
      std::erase(waiting_, &wait);
      return absl::ResourceExhaustedError(
          "every Lua sandbox of the server is at work: try again later");
    }
  }
  if (!idle_.empty()) {
    LargeStack::Thread* thread = idle_.back();
    idle_.pop_back();
    thread->leased = true;
    thread->owner = owner;
    return thread;
  }
  lock.unlock();
  auto* thread = new LargeStack::Thread;
  thread->owner = owner;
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
  delete thread;
  lock.lock();
  --leased_;
  UncountLease(owner);
  GrantWaiting();
  return absl::ResourceExhaustedError(
      "no thread could be started for a Lua sandbox: try again later");
}

void StackThreads::Release(LargeStack::Thread* thread) {
  std::lock_guard lock(mutex_);
  thread->leased = false;
  idle_.push_back(thread);
  --leased_;
  UncountLease(thread->owner);
  thread->owner.clear();
  GrantWaiting();
}

void StackThreads::GrantWaiting() {
  // In order of arrival, passing over the callers whose owner holds its share.
  for (auto it = waiting_.begin(); leased_ < max_ && it != waiting_.end();) {
    LeaseWait* wait = *it;
    if (!OwnerHasRoom(wait->owner)) {
      ++it;
      continue;
    }
    it = waiting_.erase(it);
    ++leased_;
    CountLease(wait->owner);
    wait->granted = true;
    // The caller returns, and its wait goes, only once the lock is released.
    wait->waiter->NotifyAll();
  }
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

void SetWaiterFactory(WaiterFactory factory) {
  auto* installed = new InstalledFactory{std::move(factory), installed_factory.load()};
  while (!installed_factory.compare_exchange_weak(installed->replaced, installed,
                                                  std::memory_order_acq_rel)) {
  }
}

absl::StatusOr<std::unique_ptr<LargeStack>> LargeStack::Acquire(absl::Time deadline,
                                                                const std::string& owner) {
  absl::StatusOr<Thread*> thread = ProcessThreads()->Lease(deadline, owner);
  if (!thread.ok()) return thread.status();
  return std::unique_ptr<LargeStack>(new LargeStack(*thread));
}

LargeStack::~LargeStack() { ProcessThreads()->Release(thread_); }

void LargeStack::Run(absl::FunctionRef<void()> body) {
  StackCall call(body);
  ProcessThreads()->Run(thread_, call);
}

}  // namespace vornal::lua
