#ifndef VORNAL_PKG_TRANSPORT_SOCKET_WAIT_H_
#define VORNAL_PKG_TRANSPORT_SOCKET_WAIT_H_

#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"

namespace vornal::transport {

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT), or has failed or hung up (the next
// read or write then tells what happened). DeadlineExceeded when `deadline` passes first;
// absl::InfiniteFuture() waits without limit.
absl::Status WaitForSocket(int fd, short events, absl::Time deadline);

// The poll() time-out in milliseconds until `deadline`: 0 when it has passed, -1 for
// absl::InfiniteFuture(), rounded up so that a wait never ends before the deadline.
int PollTimeoutMs(absl::Time deadline);

// "text: strerror(error)" for status messages.
std::string ErrnoText(const char* text, int error);

}  // namespace vornal::transport

#endif  // VORNAL_PKG_TRANSPORT_SOCKET_WAIT_H_
