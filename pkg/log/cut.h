#ifndef VORNAL_PKG_LOG_CUT_H_
#define VORNAL_PKG_LOG_CUT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace vornal::log {

// The length past which a value in a line of the service's log is cut (see
// Logger::SetValueLimit): a value from outside (a host name, a user name, an error that quotes
// a request) must not make a line of megabytes.
inline constexpr size_t kMaxValueBytes = 256;

// `value` when it has at most `max` bytes; otherwise its first `max` bytes (fewer when that
// would split a UTF-8 sequence) followed by "…(cut, N bytes)", N being the length of the whole
// value. The result lives in `storage` then. `max` 0 means no limit.
std::string_view CutValue(std::string_view value, size_t max, std::string& storage);

// The same as a string, for texts that a caller puts into a message of its own.
std::string Cut(std::string_view value, size_t max = kMaxValueBytes);

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_CUT_H_
