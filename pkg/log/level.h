#ifndef VORNAL_PKG_LOG_LEVEL_H_
#define VORNAL_PKG_LOG_LEVEL_H_

#include <string_view>

namespace vornal::log {

// Severity of an entry. A logger at level L writes the entries at L and every level above it in
// this list (a logger at kInfo writes info, warning, error and fatal). The numbering is
// ordered so that `entry <= logger` means "written".
enum class Level : int {
  kFatal = 1,  // Written, then the process ends with status 1.
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// The name written in the "level" pair: "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

}  // namespace vornal::log

#endif  // VORNAL_PKG_LOG_LEVEL_H_
