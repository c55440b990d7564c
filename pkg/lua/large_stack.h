#ifndef VORNAL_PKG_LUA_LARGE_STACK_H_
#define VORNAL_PKG_LUA_LARGE_STACK_H_

#include "absl/functional/function_ref.h"

namespace vornal::lua {

// Runs `body` on a thread with a stack of kSandboxStackBytes and waits for it; runs it on the
// caller's thread when no such thread can be had.
//
// The threads are kept and reused, one per concurrent caller, and end after a while idle. A
// thread made for each call and ended after it cost every sandbox its memory twice over: the
// ending thread's malloc cache goes back to the arena at once, the arena then hands the top of
// its heap back to the kernel, and the next state faults the same pages in again.
void RunOnLargeStack(absl::FunctionRef<void()> body);

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_LARGE_STACK_H_
