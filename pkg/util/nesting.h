#ifndef VORNAL_PKG_UTIL_NESTING_H_
#define VORNAL_PKG_UTIL_NESTING_H_

namespace vornal::util {

// How deeply a message or document from outside may nest, the one bound of the process: JSON
// containers, and protobuf messages with the message inside an Any counted as a level of its
// own. Everything that walks such a value (printers, parsers, copies, comparisons, the
// encoders of free-form data) recurses once a level, on the 256 KiB stack of a worker thread
// or a stream's fiber; at this depth each takes less than half of it. Far above what any agent
// or console sends.
inline constexpr int kMaxNesting = 64;

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_NESTING_H_
