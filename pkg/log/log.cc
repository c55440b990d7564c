#include "pkg/log/log.h"

namespace vornal::log {

Logger& Root() {
  // Leaked on purpose: threads may log while the process ends.
  static Logger* const root = new Logger(*new FdSink(2));
  return *root;
}

}  // namespace vornal::log
