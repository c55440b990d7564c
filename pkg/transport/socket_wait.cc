/*
 * Holds the waiting and error-text helpers of the transports. WaitForSocket polls one descriptor
 * in a loop and asks PollTimeoutMs for the remaining time on each round, so interruptions do not
 * extend the wait.
 */
#include "pkg/transport/socket_wait.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "absl/strings/str_cat.h"

namespace vornal::transport {

int PollTimeoutMs(absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) return -1;
  const absl::Duration left = deadline - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  // With 0.3 ms left this gives 1; rounding down would give 0 and make the caller's loop spin.
  const int64_t ms = absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1)));
  return ms > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                              : static_cast<int>(ms);
}

absl::Status WaitForSocket(int fd, short events, absl::Time deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, PollTimeoutMs(deadline));
    if (n > 0) return absl::OkStatus();
    if (n == 0) {
      // A time-out cut to the int maximum can end before the deadline, so the clock decides.
      if (absl::Now() < deadline) continue;
      return absl::DeadlineExceededError("timed out waiting for the server");
    }
    if (errno != EINTR) return absl::UnavailableError(ErrnoText("poll failed", errno));
  }
}

std::string ErrnoText(const char* text, int error) {
  char buffer[128];
  // The GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* message = strerror_r(error, buffer, sizeof buffer);
  return absl::StrCat(text, ": ", message);
}

}  // namespace vornal::transport
