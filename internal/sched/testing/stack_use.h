#ifndef VORNAL_INTERNAL_SCHED_TESTING_STACK_USE_H_
#define VORNAL_INTERNAL_SCHED_TESTING_STACK_USE_H_

#include <cstddef>

#include "absl/functional/function_ref.h"

namespace vornal::sched::testing {

// Runs `work` on a thread whose stack is `stack_size` bytes (as a fiber's or a worker's),
// painted beforehand, and answers how many bytes of it were touched: the deepest point that
// `work` reached, the thread's own start-up frames and its thread record included. A guard
// below the stack turns an overflow into a crash.
size_t StackBytesUsed(size_t stack_size, absl::FunctionRef<void()> work);

// Recurses towards `guard_high` (the low end of the calling thread's or fiber's stack) with
// frames of 16 KiB, then makes one frame that reaches 8 KiB below it, touching only the lowest
// byte of each, as a frame with a large buffer filled from its start does: the stack's guard
// must stop it, a guard of one page would be stepped over. The fault is caught on an
// alternate stack: the process exits with status 3 and "fault in the stack guard" on standard
// error when the faulting address lies in [guard_low, guard_high), with status 4 and "fault
// outside the stack guard" when it lies elsewhere, and aborts when nothing faulted. For death
// tests.
[[noreturn]] void OverflowOnto(const char* guard_low, const char* guard_high);

}  // namespace vornal::sched::testing

#endif  // VORNAL_INTERNAL_SCHED_TESTING_STACK_USE_H_
