#ifndef VORNAL_INTERNAL_SCHED_TASK_GUARD_H_
#define VORNAL_INTERNAL_SCHED_TASK_GUARD_H_

#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"

namespace vornal::sched {

// Runs `body`; an exception it throws (std::bad_alloc is the sure case) is logged as an error
// line naming `what` and the exception's type, and goes no further. The top of every pool
// task and periodic run goes through this: an exception there would otherwise end the
// process, where losing one task's work is enough. Nothing of the exception's own text is
// logged: it may quote the input it failed on.
void RunGuarded(std::string_view what, absl::FunctionRef<void()> body) noexcept;

// The type of the exception being handled, readable; for the log.
// REQUIRES: called inside a catch block.
std::string CurrentExceptionType();

}  // namespace vornal::sched

#endif  // VORNAL_INTERNAL_SCHED_TASK_GUARD_H_
