#include "pkg/log/sink.h"

#include <unistd.h>

#include <cerrno>

namespace vornal::log {

void FdSink::Write(std::string_view line) {
  absl::MutexLock lock(&mu_);
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace vornal::log
