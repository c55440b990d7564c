/*
 * Opens a listening IPv4 socket and wraps its descriptor in an object that closes it on
 * destruction unless ReleaseFd has handed it on. Until that object exists, newListener closes the
 * descriptor itself on each failing path.
 */
#include "internal/http/listener.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace vornal::http {
namespace {

// Takes the error as an argument because a close() before the call could overwrite errno.
absl::Status SocketError(const char* what, int err) {
  std::string message = absl::StrCat(what, ": ", strerror(err));
  switch (err) {
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return absl::UnavailableError(message);
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(message);
    default:
      return absl::InternalError(message);
  }
}

}  // namespace

Listener::Listener(int fd, uint16_t port, std::string address)
    : fd_(fd), port_(port), address_(std::move(address)) {}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::ReleaseFd() {
  int fd = fd_;
  // With -1 here the destructor leaves the caller's descriptor open.
  fd_ = -1;
  return fd;
}

absl::StatusOr<std::unique_ptr<Listener>> newListener(uint16_t port) {
  std::string address = absl::StrFormat("0.0.0.0:%d", port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SocketError("socket", errno);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    return SocketError(absl::StrCat("listen tcp ", address).c_str(), err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return SocketError(absl::StrCat("listen tcp ", address).c_str(), err);
  }
  sockaddr_in bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    int err = errno;
    ::close(fd);
    return SocketError("getsockname", err);
  }
  return std::make_unique<Listener>(fd, ntohs(bound.sin_port), std::move(address));
}

}  // namespace vornal::http
