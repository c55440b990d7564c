#ifndef VORNAL_BRIMWIRE_SOCKETCORE_SOCKET_OBJECT_H_
#define VORNAL_BRIMWIRE_SOCKETCORE_SOCKET_OBJECT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "lua.hpp"

namespace vornal::socketcore {

inline constexpr char kClientType[] = "tcp{client}";
inline constexpr char kMasterType[] = "tcp{master}";
inline constexpr size_t kReaderSize = 4096;

// A TCP object as the userdata that a script holds: a master (not yet connected) or a client
// (connected). It lives in interpreter memory and has no finaliser; its descriptors are in
// the sandbox's record, which closes them with the state. A master's bind address and port
// and its options are Lua values in the userdata's environment table.
struct SocketObject {
  bool is_client = false;
  // Client: the connection, -1 once closed.
  int fd = -1;
  bool closed = false;
  // Nanoseconds; only a positive value limits.
  int64_t timeout_ns = 0;
  // Monotonic nanoseconds of the connection's deadline; 0 for none.
  int64_t deadline_ns = 0;
  // The reader's buffer: bytes start..end are unread.
  size_t start = 0;
  size_t end = 0;
  char buffer[kReaderSize];
  // Master.
  int listener_fd = -1;
  int family = 0;
};

// The result of one I/O step on a client.
enum class IoResult { kOk, kEof, kTimeout, kRunDeadline, kError };

struct IoStatus {
  IoResult result = IoResult::kOk;
  // For kError: the error's text.
  std::string text;
};

// Argument 1 as a client or a master; raises the interpreter's type error for a value that is
// no userdata, and "client expected" / "master expected" for another userdata.
SocketObject* checkClient(lua_State* L);
SocketObject* checkMaster(lua_State* L);

int64_t MonotonicNanos();
// Monotonic nanoseconds of the run's deadline, 0 when the state has none.
int64_t RunDeadline(lua_State* L);
// Seconds (argument `index`, required) as nanoseconds, cut to a whole number.
int64_t CheckTimeoutNanos(lua_State* L, int index);

// Makes the object a client over `fd` with a time-out of `timeout_ns`, in place.
void BecomeClient(lua_State* L, int index, SocketObject* object, int fd, int64_t timeout_ns);

// Sets the deadline before a read: now + the time-out when it is positive, else none.
void SetReadDeadline(SocketObject* object);
// Fills the reader when it is empty; waits until the connection's or the run's deadline.
IoStatus Fill(lua_State* L, SocketObject* object);
// Writes all of data, within the connection's and the run's deadline; `written` counts.
IoStatus WriteAll(lua_State* L, SocketObject* object, const char* data, size_t length,
                  size_t* written);

// Dials host:port over TCP, refusing addresses that the network policy forbids. A positive
// `timeout_ns` limits the connect; the run's deadline always does. Answers the connected
// descriptor, or -1 with `status` telling why.
int Dial(lua_State* L, const std::string& host, lua_Integer port, int64_t timeout_ns,
         IoStatus* status);

// Pushes a fresh client with the "tcp{client}" metatable.
void PushClient(lua_State* L, int fd, int64_t timeout_ns);

// Raises the deadline error or pushes nil and the text, for a failure of `status`.
int PushFailure(lua_State* L, const IoStatus& status);

// Pushes nil and `text` in a protected call, so that a memory error cannot unwind past the
// caller's C++ objects: answers 2, or -1 with the error object pushed instead, for the caller
// to raise once those objects are gone.
int PushNilAndText(lua_State* L, const std::string& text);

// Monotonic nanoseconds `timeout_ns` from now, saturated: a time-out of years must not wrap
// into the past.
int64_t DeadlineAfter(int64_t timeout_ns);

void registerClientType(lua_State* L);
void registerMasterType(lua_State* L);
void registerDNSTable(lua_State* L);

}  // namespace vornal::socketcore

#endif  // VORNAL_BRIMWIRE_SOCKETCORE_SOCKET_OBJECT_H_
