/*
 * Makes a non-blocking socket look like a blocking one with a deadline. Read and Write try the
 * system call first and go to WaitForSocket when the kernel reports that it would block, then try
 * again. Data that is already there is therefore delivered even when the deadline has passed.
 */
#include "pkg/transport/socket_transport.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "pkg/transport/socket_wait.h"
#include "pkg/util/status_macros.h"

namespace vornal::transport {

SocketTransport::SocketTransport(UniqueFd fd) : fd_(std::move(fd)) {}

absl::StatusOr<size_t> SocketTransport::Read(char* buffer, size_t size, absl::Time deadline) {
  while (true) {
    const ssize_t n = recv(fd_.get(), buffer, size, 0);
    if (n > 0) return static_cast<size_t>(n);
    // recv() gives 0 at end of stream, but also for a zero `size`, so callers must pass a positive
    // one.
    if (n == 0) return absl::UnavailableError("the server closed the connection");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return absl::UnavailableError(ErrnoText("reading from the server failed", errno));
    }
    RETURN_IF_ERROR(WaitForSocket(fd_.get(), POLLIN, deadline));
  }
}

absl::Status SocketTransport::Write(std::string_view data, absl::Time deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE.
    const ssize_t n = send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return absl::UnavailableError(ErrnoText("writing to the server failed", errno));
    }
    RETURN_IF_ERROR(WaitForSocket(fd_.get(), POLLOUT, deadline));
  }
  return absl::OkStatus();
}

}  // namespace vornal::transport
