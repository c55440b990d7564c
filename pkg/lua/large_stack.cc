#include "pkg/lua/large_stack.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "pkg/lua/limits.h"
#include "pkg/util/stack_guard.h"

namespace vornal::lua {
namespace {

// How long a thread waits for its next sandbox before it ends. Lambda runs come in bursts; a
// thread that outlives a burst costs only its stack's touched pages.
constexpr std::chrono::seconds kIdleLifetime{60};

size_t DefaultMaxSandboxes() { return 2 * std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace

// One call handed to a thread, on the caller's stack.
struct StackCall {
  explicit StackCall(absl::FunctionRef<void()> body) : body(body) {}
  absl::FunctionRef<void()> body;
  bool done = false;
  std::condition_variable finished;
};

// Every field is guarded by the mutex of the process's StackThreads.
struct LargeStack::Thread {
  StackCall* call = nullptr;
  // Held by a LargeStack; otherwise in the idle list.
  bool leased = true;
  std::condition_variable wake;
};

namespace {

// The threads and their hand-over.
class StackThreads {
 public:
  absl::StatusOr<LargeStack::Thread*> Lease(absl::Time deadline);
  void Release(LargeStack::Thread* thread);
  void Run(LargeStack::Thread* thread, StackCall& call);
  void SetMax(size_t max) {
    std::lock_guard lock(mutex_);
    max_ = std::max<size_t>(1, max);
    free_.notify_all();
  }

 private:
  static void* Main(void* arg);
  void Serve(LargeStack::Thread* thread);

  std::mutex mutex_;
  size_t max_ = DefaultMaxSandboxes();
  size_t leased_ = 0;
  // A lease came free (or the bound grew).
  std::condition_variable free_;
  // Threads waiting for a sandbox; the last one to finish is taken first, so that a caller
  // that makes one sandbox after another keeps to one thread and its malloc arena.
  std::vector<LargeStack::Thread*> idle_;
};

absl::StatusOr<LargeStack::Thread*> StackThreads::Lease(absl::Time deadline) {
  std::unique_lock lock(mutex_);
  while (leased_ >= max_) {
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration() ||
        (free_.wait_for(lock, absl::ToChronoNanoseconds(left)) == std::cv_status::timeout &&
         leased_ >= max_)) {
      return absl::ResourceExhaustedError(
          "every Lua sandbox of the server is at work: try again later");
    }
  }
  ++leased_;
  if (!idle_.empty()) {
    LargeStack::Thread* thread = idle_.back();
    idle_.pop_back();
    thread->leased = true;
    return thread;
  }
  lock.unlock();
  auto* thread = new LargeStack::Thread;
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
  free_.notify_one();
  return absl::ResourceExhaustedError(
      "no thread could be started for a Lua sandbox: try again later");
}

void StackThreads::Release(LargeStack::Thread* thread) {
  std::lock_guard lock(mutex_);
  thread->leased = false;
  idle_.push_back(thread);
  --leased_;
  free_.notify_one();
}

void StackThreads::Run(LargeStack::Thread* thread, StackCall& call) {
  std::unique_lock lock(mutex_);
  thread->call = &call;
  thread->wake.notify_one();
  call.finished.wait(lock, [&call] { return call.done; });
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
      call->finished.notify_one();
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

absl::StatusOr<std::unique_ptr<LargeStack>> LargeStack::Acquire(absl::Time deadline) {
  absl::StatusOr<Thread*> thread = ProcessThreads()->Lease(deadline);
  if (!thread.ok()) return thread.status();
  return std::unique_ptr<LargeStack>(new LargeStack(*thread));
}

LargeStack::~LargeStack() { ProcessThreads()->Release(thread_); }

void LargeStack::Run(absl::FunctionRef<void()> body) {
  StackCall call(body);
  ProcessThreads()->Run(thread_, call);
}

}  // namespace vornal::lua
