#ifndef VORNAL_INTERNAL_NET_TESTING_STACK_USE_H_
#define VORNAL_INTERNAL_NET_TESTING_STACK_USE_H_

#include <cstddef>

#include "absl/functional/function_ref.h"

namespace vornal::net::testing {

// Runs `work` on a thread whose stack is `stack_size` bytes (as a fiber's or a worker's),
// painted beforehand, and answers how many bytes of it were touched: the deepest point that
// `work` reached, the thread's own start-up frames and its thread record included. A guard
// below the stack turns an overflow into a crash.
size_t StackBytesUsed(size_t stack_size, absl::FunctionRef<void()> work);

}  // namespace vornal::net::testing

#endif  // VORNAL_INTERNAL_NET_TESTING_STACK_USE_H_
