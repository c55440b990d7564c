#include "pkg/lua/large_stack.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pkg/lua/limits.h"
#include "pkg/util/stack_guard.h"

namespace vornal::lua {
namespace {

// How long a thread waits for its next call before it ends. Lambda runs come in bursts; a
// thread that outlives a burst costs only its stack's touched pages.
constexpr std::chrono::seconds kIdleLifetime{60};

// One call handed to a thread, on the caller's stack.
struct StackCall {
  explicit StackCall(absl::FunctionRef<void()> body) : body(body) {}
  absl::FunctionRef<void()> body;
  bool done = false;
  std::condition_variable finished;
};

// The threads and their hand-over. Every field of every StackThread is guarded by mutex.
class StackThreads {
 public:
  // False when no thread could be had; `call` then has not run.
  bool Run(StackCall& call);

 private:
  struct StackThread {
    StackThread(StackThreads* owner, StackCall* call) : owner(owner), call(call) {}
    StackThreads* const owner;
    StackCall* call;
    std::condition_variable wake;
  };

  static void* Main(void* arg);
  bool Start(StackThread* thread);
  void Serve(StackThread* thread);

  std::mutex mutex_;
  // Threads waiting for a call; the last one to finish is taken first, so that a caller that
  // runs one state after another keeps to one thread and its malloc arena.
  std::vector<StackThread*> idle_;
};

bool StackThreads::Run(StackCall& call) {
  std::unique_lock lock(mutex_);
  if (idle_.empty()) {
    lock.unlock();
    auto* thread = new StackThread(this, &call);
    if (!Start(thread)) {
      delete thread;
      return false;
    }
    lock.lock();
  } else {
    StackThread* thread = idle_.back();
    idle_.pop_back();
    thread->call = &call;
    thread->wake.notify_one();
  }
  call.finished.wait(lock, [&call] { return call.done; });
  return true;
}

bool StackThreads::Start(StackThread* thread) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t id;
  const bool started = pthread_attr_setstacksize(&attr, kSandboxStackBytes) == 0 &&
                       pthread_attr_setguardsize(&attr, util::kStackGuardBytes) == 0 &&
                       pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&id, &attr, &StackThreads::Main, thread) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

void* StackThreads::Main(void* arg) {
  auto* thread = static_cast<StackThread*>(arg);
  thread->owner->Serve(thread);
  delete thread;
  return nullptr;
}

void StackThreads::Serve(StackThread* thread) {
  std::unique_lock lock(mutex_);
  while (true) {
    StackCall* call = thread->call;
    lock.unlock();
    call->body();
    lock.lock();
    // The caller may return, and its call go, as soon as the lock is released.
    call->done = true;
    call->finished.notify_one();
    thread->call = nullptr;
    idle_.push_back(thread);
    if (!thread->wake.wait_for(lock, kIdleLifetime, [thread] { return thread->call != nullptr; })) {
      // Still idle under the lock, so no caller holds it: it leaves the list and ends.
      std::erase(idle_, thread);
      return;
    }
  }
}

// The threads of this process; never destroyed, as idle threads wait on them until the process
// ends. A child of fork() has none of its parent's threads, and its copy of their lock may be
// held: it starts a set of its own.
StackThreads*& ProcessThreads() {
  static StackThreads* threads = [] {
    pthread_atfork(nullptr, nullptr, [] { ProcessThreads() = new StackThreads; });
    return new StackThreads;
  }();
  return threads;
}

}  // namespace

void RunOnLargeStack(absl::FunctionRef<void()> body) {
  StackCall call(body);
  if (!ProcessThreads()->Run(call)) body();
}

}  // namespace vornal::lua
