#ifndef VORNAL_PKG_UTIL_STACK_GUARD_H_
#define VORNAL_PKG_UTIL_STACK_GUARD_H_

#include <cstddef>

namespace vornal::util {

// The inaccessible region below every stack the process makes (stream fibers, worker and
// sandbox threads). The build probes every page of a large frame (-fstack-clash-protection),
// but code built elsewhere may not: a frame with a 16 KiB buffer in it that touched only its
// far end would step over a single guard page into whatever lies below, another fiber's
// stack for one. 64 KiB is larger than any frame of ours; it costs address space, not memory.
inline constexpr size_t kStackGuardBytes = 64 * 1024;

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_STACK_GUARD_H_
