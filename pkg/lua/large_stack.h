#ifndef VORNAL_PKG_LUA_LARGE_STACK_H_
#define VORNAL_PKG_LUA_LARGE_STACK_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace vornal::lua {

// How a caller waits for its Run on a LargeStack to end. The wait may last a run's whole time
// limit, and the caller may be a request handler on a fiber of the server,
// which must park while it waits rather than hold a thread of its pool; this package knows no
// fibers, so the server installs waiters that park them (SetWaiterFactory). The default blocks
// the calling thread on a std::condition_variable.
//
// Thread-safety: any thread may wait or notify.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Waits until `done` holds or `deadline` passed (absl::InfiniteFuture(): none) and returns
  // done(). `lock` is held whenever `done` is called and on return; what `done` reads changes
  // only under it, and each change is followed by NotifyAll().
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, absl::Time deadline,
                         absl::FunctionRef<bool()> done) = 0;
  // Has every waiter check its `done` again.
  virtual void NotifyAll() = 0;
};

using WaiterFactory = std::function<std::unique_ptr<Waiter>()>;

// Makes the waiters of every wait from now on; an empty factory brings the default back. Meant
// for the start-up of the process: a wait under way goes on with the waiter it had.
void SetWaiterFactory(WaiterFactory factory);

// How many LargeStacks the process holds at once; the default is two a core. Meant for the
// start of the process: leases taken before count in the bound they were taken under.
void SetMaxSandboxes(size_t max);

// Callers waiting for a LargeStack now.
size_t SandboxWaitersForTest();

// A thread with a stack of kSandboxStackBytes, held by one sandbox from its making to its
// closing: every call into its state runs there, where the sandbox's depth limits were
// measured, never on the caller's stack.
//
// The process holds at most SetMaxSandboxes() of them; the threads are kept and reused, and
// end after a while idle. A thread made for each sandbox and ended after it cost every sandbox
// its memory twice over: the ending thread's malloc cache goes back to the arena at once, the
// arena then hands the top of its heap back to the kernel, and the next state faults the same
// pages in again.
//
// Thread-safety: one thread at a time uses a LargeStack.
class LargeStack {
 public:
  // One of the process's threads, waiting until `deadline` for one to come free. The threads
  // are shared by the rule of budget::FairShare between owners (a user's account; empty: the
  // server's own work): an owner alone may take all but the reserve (an eighth, at least one
  // of two or more), while others wait it is granted threads only up to its fair part, and a
  // freed thread goes to the waiting caller whose owner holds fewest (in order of arrival
  // among equals). A wait parks a fiber. ResourceExhausted when none came in time, or when no
  // thread could be started.
  static absl::StatusOr<std::unique_ptr<LargeStack>> Acquire(absl::Time deadline,
                                                             const std::string& owner = "");
  // Gives the thread back. REQUIRES: no Run under way.
  ~LargeStack();
  LargeStack(const LargeStack&) = delete;
  LargeStack& operator=(const LargeStack&) = delete;

  // Runs `body` on the thread and waits for it.
  void Run(absl::FunctionRef<void()> body);

  struct Thread;

 private:
  explicit LargeStack(Thread* thread) : thread_(thread) {}
  Thread* const thread_;
};

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_LARGE_STACK_H_
