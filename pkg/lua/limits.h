#ifndef VORNAL_PKG_LUA_LIMITS_H_
#define VORNAL_PKG_LUA_LIMITS_H_

#include <cstddef>

#include "absl/time/time.h"

namespace vornal::lua {

// Memory one sandboxed state may hold, the interpreter's own and the buffers its natives
// gather for the script.
inline constexpr size_t kMemoryLimit = size_t{64} << 20;
// Memory beyond kMemoryLimit that only the host's own calls into a state may take (error texts,
// a field read after the run), so that they never fail for a script that filled its share.
inline constexpr size_t kHostReserve = size_t{64} << 10;
// Descriptors (sockets, listeners, duplicates) one sandboxed state may hold open at once.
inline constexpr size_t kMaxDescriptors = 64;
// Wall-clock time a lambda run may take, and the shorter time a check of a script's text
// may take.
inline constexpr absl::Duration kRunTimeLimit = absl::Seconds(30);
inline constexpr absl::Duration kCheckTimeLimit = absl::Seconds(5);
// How long a script check holds its sandbox before a waiting user may take it back (see
// LargeStack::Acquire).
inline constexpr absl::Duration kTakeBackAfter = absl::Milliseconds(500);
// Instructions between two looks at the clock.
inline constexpr int kHookInstructions = 1000;
// Stack of the thread that runs a sandboxed state: the interpreter allows 200 nested C calls,
// each of which may take a few kilobytes of native stack.
inline constexpr size_t kSandboxStackBytes = size_t{8} << 20;
// At most this many bytes of one print() reach the log.
inline constexpr size_t kPrintLimit = 4096;

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_LIMITS_H_
