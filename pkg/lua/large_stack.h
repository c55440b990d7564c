#ifndef VORNAL_PKG_LUA_LARGE_STACK_H_
#define VORNAL_PKG_LUA_LARGE_STACK_H_

#include <cstddef>
#include <memory>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace vornal::lua {

// How many LargeStacks the process holds at once; the default is two a core. Takes effect for
// the next Acquire.
void SetMaxSandboxes(size_t max);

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
  // One of the process's threads, waiting until `deadline` for one to come free.
  // ResourceExhausted when none did, or when no thread could be started.
  static absl::StatusOr<std::unique_ptr<LargeStack>> Acquire(absl::Time deadline);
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
