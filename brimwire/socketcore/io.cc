// Connection I/O of the socket objects: deadlines, the buffered reader, writes and dialling.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "brimwire/socketcore/resolver.h"
#include "brimwire/socketcore/socket_object.h"
#include "pkg/lua/network_policy.h"
#include "pkg/lua/protected_call.h"
#include "pkg/lua/sandbox.h"

namespace vornal::socketcore {
namespace {

// Reported by Fill and WriteAll as a kError text, which PushFailure returns to the script; the
// close and getfd methods raise the same words as an error.
constexpr char kClosedText[] = "use of closed network connection";

// Waits for `events` on `fd` until the earlier of `own_deadline_ns` and the run's deadline
// (0: none). kOk when ready.
IoResult Wait(lua_State* L, int fd, short events, int64_t own_deadline_ns) {
  // An absolute time, so one reading serves every turn of the loop; only the time left is worked
  // out again after an interrupted wait.
  const int64_t run_deadline = RunDeadline(L);
  for (;;) {
    int64_t deadline = own_deadline_ns;
    if (run_deadline != 0 && (deadline == 0 || run_deadline < deadline)) deadline = run_deadline;
    timespec wait;
    timespec* wait_ptr = nullptr;
    if (deadline != 0) {
      int64_t left = deadline - MonotonicNanos();
      // A negative timeout would make ppoll fail. With zero it still checks once, so a descriptor
      // that is already ready wins over a deadline that has passed.
      if (left < 0) left = 0;
      // Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000
      // ns.
      wait.tv_sec = static_cast<time_t>(left / 1000000000);
      wait.tv_nsec = static_cast<long>(left % 1000000000);
      wait_ptr = &wait;
    }
    pollfd entry{fd, events, 0};
    const int ready = ppoll(&entry, 1, wait_ptr, nullptr);
    // Errors and hang-ups also count as ready; the caller's next socket call finds out which it
    // was.
    if (ready > 0) return IoResult::kOk;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return IoResult::kError;
    // The run's deadline wins a tie. With 3 s left for the run and 5 s for the operation the
    // result is kRunDeadline; the other way round it is kTimeout.
    if (run_deadline != 0 && MonotonicNanos() >= run_deadline &&
        (own_deadline_ns == 0 || run_deadline <= own_deadline_ns)) {
      return IoResult::kRunDeadline;
    }
    if (own_deadline_ns != 0 && MonotonicNanos() >= own_deadline_ns) return IoResult::kTimeout;
  }
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text,
              sizeof(text));
  } else if (address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text,
              sizeof(text));
  }
  return text;
}

}  // namespace

// Uses the steady clock, so changes to the system time do not move deadlines. The values only make
// sense compared with each other.
int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t CheckTimeoutNanos(lua_State* L, int index) {
  const lua_Number seconds = luaL_checknumber(L, index);
  const lua_Number nanos = seconds * 1e9;
  // Converting a double outside the int64_t range is undefined, so values are clamped just inside
  // it. An input of 2.5 gives 2500000000.
  if (nanos >= 9.2e18) return INT64_MAX;
  if (nanos <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(nanos);
}

// Returns the run's end on the MonotonicNanos scale, or 0 when there is no limit, the same
// convention as deadline_ns.
int64_t RunDeadline(lua_State* L) {
  const lua::Sandbox* sandbox = lua::Sandbox::From(L);
  if (sandbox == nullptr) return 0;
  const absl::Duration left = sandbox->TimeLeft();
  if (left == absl::InfiniteDuration()) return 0;
  return MonotonicNanos() + absl::ToInt64Nanoseconds(left);
}

int64_t DeadlineAfter(int64_t timeout_ns) {
  const int64_t now = MonotonicNanos();
  // Compares by subtraction because now + timeout_ns could overflow; a huge timeout becomes
  // INT64_MAX.
  return timeout_ns > INT64_MAX - now ? INT64_MAX : now + timeout_ns;
}

void SetReadDeadline(SocketObject* object) {
  // A timeout of zero or less means no deadline of its own, and a wait then ends only through the
  // socket or the run's deadline.
  object->deadline_ns = object->timeout_ns > 0 ? DeadlineAfter(object->timeout_ns) : 0;
}

int PushNilAndText(lua_State* L, const std::string& text) {
  // Protected so that a memory error in Lua does not jump past the caller's strings. The result is
  // 2, or negative on such an error.
  return lua::ProtectedCall(L, 0, [&text](lua_State* L) {
    lua_pushnil(L);
    lua_pushlstring(L, text.data(), text.size());
    return 2;
  });
}

// Makes sure at least one unread byte lies between start and end whenever it returns kOk. Callers
// consume by advancing start; the socket is read again only once start reaches end.
IoStatus Fill(lua_State* L, SocketObject* object) {
  if (object->start < object->end) return {};
  if (object->closed) return {IoResult::kError, kClosedText};
  for (;;) {
    if (object->deadline_ns != 0 && MonotonicNanos() >= object->deadline_ns) {
      return {IoResult::kTimeout, ""};
    }
    // Tries the read first and waits only on EAGAIN, which relies on the non-blocking mode Dial
    // gives its sockets.
    const ssize_t n = recv(object->fd, object->buffer, kReaderSize, 0);
    if (n > 0) {
      object->start = 0;
      object->end = static_cast<size_t>(n);
      return {};
    }
    if (n == 0) return {IoResult::kEof, ""};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoResult::kError, std::strerror(errno)};
    const IoResult waited = Wait(L, object->fd, POLLIN, object->deadline_ns);
    // Reads the errno left by ppoll, so nothing that may change it can be put between the wait and
    // this line.
    if (waited == IoResult::kError) return {IoResult::kError, std::strerror(errno)};
    if (waited != IoResult::kOk) return {waited, ""};
  }
}

IoStatus WriteAll(lua_State* L, SocketObject* object, const char* data, size_t length,
                  size_t* written) {
  *written = 0;
  if (object->closed) return {IoResult::kError, kClosedText};
  // A send may take only part of the data: of 10 bytes it takes 4, and the next turn offers the
  // remaining 6. The count stays valid on failure, and a zero length succeeds without a send.
  while (*written < length) {
    if (object->deadline_ns != 0 && MonotonicNanos() >= object->deadline_ns) {
      return {IoResult::kTimeout, ""};
    }
    // With MSG_NOSIGNAL a peer that has gone away shows up as an EPIPE error instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = send(object->fd, data + *written, length - *written, MSG_NOSIGNAL);
    if (n >= 0) {
      *written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoResult::kError, std::strerror(errno)};
    const IoResult waited = Wait(L, object->fd, POLLOUT, object->deadline_ns);
    if (waited == IoResult::kError) return {IoResult::kError, std::strerror(errno)};
    if (waited != IoResult::kOk) return {waited, ""};
  }
  return {};
}

// Tries the resolved addresses in order and returns the first connected descriptor, which the
// caller then owns. On failure it returns -1 with the reason in status, and descriptors opened on
// the way are closed.
int Dial(lua_State* L, const std::string& host, lua_Integer port, int64_t timeout_ns,
         IoStatus* status) {
  const std::string target = absl::StrCat(host, ":", port);
  // Fixed before the lookup, so the time spent resolving counts against it, and all addresses
  // share this one deadline.
  const int64_t connect_deadline = timeout_ns > 0 ? DeadlineAfter(timeout_ns) : 0;
  Resolved resolved = Resolve(host, std::to_string(port), RunDeadline(L));
  if (resolved.cut) {
    *status = {IoResult::kRunDeadline, ""};
    return -1;
  }
  if (resolved.code != 0) {
    *status = {IoResult::kError,
               absl::StrCat("dial tcp ", target, ": lookup ", host, ": ", resolved.error)};
    return -1;
  }
  bool refused_by_policy = false;
  std::string last_error = absl::StrCat("dial tcp ", target, ": no address");
  for (const sockaddr_storage& address : resolved.addresses) {
    // The address checked is the one dialled: no second lookup can change it.
    if (!lua::MayConnect(L, reinterpret_cast<const sockaddr*>(&address))) {
      refused_by_policy = true;
      continue;
    }
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_error = absl::StrCat("dial tcp ", target, ": socket: ", std::strerror(errno));
      continue;
    }
    const socklen_t size =
        address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), size);
    if (rc < 0 && errno == EINPROGRESS) {
      const IoResult waited = Wait(L, fd, POLLOUT, connect_deadline);
      if (waited == IoResult::kRunDeadline) {
        ::close(fd);
        *status = {IoResult::kRunDeadline, ""};
        return -1;
      }
      if (waited == IoResult::kTimeout) {
        ::close(fd);
        last_error = absl::StrCat("dial tcp ", AddressText(address), ":", port, ": i/o timeout");
        continue;
      }
      int error = 0;
      socklen_t error_size = sizeof(error);
      // Writable only means the attempt has ended. SO_ERROR tells how, and copying it to errno
      // lets the message below serve immediate and delayed failures alike.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_size);
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc == 0) return fd;
    // The text is built before the close, which may overwrite errno.
    last_error = absl::StrCat("dial tcp ", AddressText(address), ":", port,
                              ": connect: ", std::strerror(errno));
    ::close(fd);
  }
  // The policy text is used only if no permitted address got as far as a socket attempt. With one
  // address refused and another failing to connect, the connect error is reported.
  if (refused_by_policy && last_error.ends_with(": no address")) {
    last_error = std::string(lua::kPrivateAddressRefused);
  }
  *status = {IoResult::kError, last_error};
  return -1;
}

int PushFailure(lua_State* L, const IoStatus& status) {
  // The run's deadline is raised as an error and not returned, so what follows handles only
  // failures the script receives as nil and a message.
  if (status.result == IoResult::kRunDeadline) lua::Sandbox::RaiseDeadline(L);
  lua_pushnil(L);
  switch (status.result) {
    case IoResult::kTimeout:
      lua_pushliteral(L, "timeout");
      break;
    case IoResult::kEof:
      lua_pushliteral(L, "EOF");
      break;
    default:
      lua_pushlstring(L, status.text.data(), status.text.size());
  }
  return 2;
}

}  // namespace vornal::socketcore
