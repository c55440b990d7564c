/*
 * Opens TCP and unix stream connections under an absolute deadline. Both dial functions create a
 * non-blocking socket in a UniqueFd, pass it to CompleteConnect and return it once connected; on a
 * failed attempt the UniqueFd closes it. CompleteConnect reports an errno plus a flag for a passed
 * deadline, and the flag decides between DeadlineExceeded and Unavailable.
 */
#include "pkg/transport/dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "absl/strings/str_cat.h"
#include "pkg/transport/socket_wait.h"

namespace vornal::transport {
namespace {

std::string HostPort(const std::string& host, int port) {
  // A colon marks an IPv6 literal, and brackets keep its colons apart from the port: "::1" with
  // 6379 gives "[::1]:6379".
  if (host.find(':') != std::string::npos) return absl::StrCat("[", host, "]:", port);
  return absl::StrCat(host, ":", port);
}

// Finishes a non-blocking connect(); the errno of the failure, or 0.
int CompleteConnect(int fd, const sockaddr* addr, socklen_t len, absl::Time deadline,
                    bool* timed_out) {
  if (connect(fd, addr, len) == 0) return 0;
  // An interrupted connect() goes on in the background, so EINTR is waited out like EINPROGRESS
  // instead of calling connect() again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  const absl::Status wait = WaitForSocket(fd, POLLOUT, deadline);
  if (!wait.ok()) {
    *timed_out = absl::IsDeadlineExceeded(wait);
    return ETIMEDOUT;
  }
  // Writability says just that the attempt has ended. SO_ERROR holds its outcome, with 0 for
  // success.
  int error = 0;
  socklen_t error_len = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0) return errno;
  return error;
}

}  // namespace

absl::StatusOr<UniqueFd> DialTcp(const std::string& host, int port, absl::Time deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    return absl::UnavailableError(
        absl::StrCat("Failed resolving ", HostPort(host, port), ": ", gai_strerror(rc)));
  }
  // Frees the address list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);
  // Each attempt overwrites this, so the final message carries the error of the last address
  // tried.
  int last_error = EHOSTUNREACH;
  bool timed_out = false;
  for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // A family this machine cannot open a socket for does not stop the remaining addresses from
    // being tried.
    if (!fd.valid()) {
      last_error = errno;
      continue;
    }
    last_error = CompleteConnect(fd.get(), a->ai_addr, a->ai_addrlen, deadline, &timed_out);
    if (last_error == 0) {
      const int one = 1;
      setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // The addresses share one deadline, so once it has passed there is no time left for the next.
    if (timed_out) break;
  }
  const std::string text = absl::StrCat("Failed connecting to ", HostPort(host, port));
  if (timed_out) return absl::DeadlineExceededError(absl::StrCat(text, ": timed out"));
  return absl::UnavailableError(ErrnoText(text.c_str(), last_error));
}

absl::StatusOr<UniqueFd> DialUnix(const std::string& path, absl::Time deadline) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict bound leaves a byte for the terminating NUL, which the zeroed `addr` supplies: with
  // the 108-byte array of Linux, 107 bytes is the longest path.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return absl::InvalidArgumentError(
        absl::StrCat("unix socket path must be 1 to ", sizeof addr.sun_path - 1, " bytes long"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return absl::UnavailableError(ErrnoText("socket failed", errno));
  bool timed_out = false;
  const int error = CompleteConnect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr,
                                    deadline, &timed_out);
  if (error == 0) return fd;
  const std::string text = absl::StrCat("Failed connecting to unix socket ", path);
  if (timed_out) return absl::DeadlineExceededError(absl::StrCat(text, ": timed out"));
  return absl::UnavailableError(ErrnoText(text.c_str(), error));
}

}  // namespace vornal::transport
