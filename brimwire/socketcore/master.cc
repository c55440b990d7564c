// Methods of "tcp{master}".
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "absl/strings/str_cat.h"
#include "brimwire/socketcore/resolver.h"
#include "brimwire/socketcore/socket_object.h"
#include "pkg/lua/sandbox.h"

namespace vornal::socketcore {
namespace {

// The port's text form: a whole number without a fraction, nil as "nil".
std::string PortText(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return "nil";
    case LUA_TNUMBER: {
      const lua_Number n = lua_tonumber(L, index);
      if (n == std::floor(n) && std::fabs(n) < 1e15) {
        return std::to_string(static_cast<long long>(n));
      }
      // The interpreter's own form, made without it: a conversion there could raise a memory
      // error past this frame's strings.
      char text[64];
      std::snprintf(text, sizeof(text), LUA_NUMBER_FMT, n);
      return text;
    }
    case LUA_TSTRING: {
      size_t length = 0;
      const char* text = lua_tolstring(L, index, &length);
      return std::string(text, length);
    }
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "true" : "false";
    default:
      return luaL_typename(L, index);
  }
}

// Opens a listener on host:port, resolving it within the run's deadline (`deadline_ns`, 0 for
// none); answers its descriptor, or -1 with `error` set, or with `cut` set when the deadline
// came first.
int Listen(const std::string& host, const std::string& port, int64_t deadline_ns, bool* cut,
           std::string* error) {
  const std::string target = absl::StrCat(host, ":", port);
  Resolved resolved = Resolve(host, port, deadline_ns, /*passive=*/true);
  if (resolved.cut) {
    *cut = true;
    return -1;
  }
  if (resolved.code != 0) {
    *error = absl::StrCat("listen tcp ", target, ": ", resolved.error);
    return -1;
  }
  *error = absl::StrCat("listen tcp ", target, ": no address");
  for (const sockaddr_storage& address : resolved.addresses) {
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *error = absl::StrCat("listen tcp ", target, ": ", std::strerror(errno));
      continue;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    const socklen_t size =
        address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), size) == 0 &&
        listen(fd, SOMAXCONN) == 0) {
      return fd;
    }
    *error = absl::StrCat("listen tcp ", target, ": bind: ", std::strerror(errno));
    ::close(fd);
  }
  return -1;
}

int masterBindMethod(lua_State* L) {
  checkMaster(L);
  luaL_checkstring(L, 2);
  lua_getfenv(L, 1);
  lua_pushvalue(L, 2);
  lua_setfield(L, -2, "address");
  lua_pushvalue(L, 3);
  lua_setfield(L, -2, "port");
  lua_pushinteger(L, 1);
  return 1;
}

int masterListenMethod(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  SocketObject* object = checkMaster(L);
  lua::CheckDescriptorRoom(L);
  lua_getfenv(L, 1);
  const int env = lua_gettop(L);
  lua_getfield(L, env, "address");
  lua_getfield(L, env, "port");
  // The address is a text (bind checks it), so reading it allocates nothing.
  const char* address = lua_type(L, env + 1) == LUA_TSTRING ? lua_tostring(L, env + 1) : nullptr;
  int fd = -1;
  bool cut = false;
  int pushed = 0;
  {
    const std::string host = address == nullptr ? "" : address;
    const std::string port = PortText(L, env + 2);
    std::string error;
    fd = Listen(host, port, RunDeadline(L), &cut, &error);
    if (fd < 0 && !cut) pushed = PushNilAndText(L, error);
  }
  if (cut) lua::Sandbox::RaiseDeadline(L);
  if (pushed < 0) return lua_error(L);
  if (fd < 0) return 2;
  lua::TrackDescriptor(L, fd);
  object->listener_fd = fd;
  lua_pushinteger(L, 1);
  return 1;
}

int masterConnectMethod(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  SocketObject* object = checkMaster(L);
  lua::CheckDescriptorRoom(L);
  const char* address = luaL_checkstring(L, 2);
  const lua_Integer port = luaL_checkinteger(L, 3);
  int fd = -1;
  IoResult result = IoResult::kOk;
  int pushed = 0;
  {
    IoStatus status;
    // A negative time-out counts as none.
    fd = Dial(L, address, port, object->timeout_ns > 0 ? object->timeout_ns : 0, &status);
    result = status.result;
    if (fd < 0 && result == IoResult::kError) pushed = PushNilAndText(L, status.text);
  }
  if (pushed < 0) return lua_error(L);
  if (fd < 0) {
    if (result == IoResult::kRunDeadline) lua::Sandbox::RaiseDeadline(L);
    return 2;
  }
  lua::TrackDescriptor(L, fd);
  BecomeClient(L, 1, object, fd, object->timeout_ns);
  lua_pushvalue(L, 1);
  return 1;
}

int masterSetOptionMethod(lua_State* L) {
  checkMaster(L);
  luaL_checkstring(L, 2);
  lua_getfenv(L, 1);
  lua_getfield(L, -1, "options");
  lua_pushvalue(L, 2);
  lua_pushvalue(L, 3);
  lua_rawset(L, -3);
  return 0;
}

int masterSetTimeoutMethod(lua_State* L) {
  SocketObject* object = checkMaster(L);
  object->timeout_ns = CheckTimeoutNanos(L, 2);
  lua_pushinteger(L, 1);
  return 1;
}

// Leaves a listener to the state's close.
int masterCloseMethod(lua_State* L) {
  checkMaster(L);
  return 0;
}

}  // namespace

extern const luaL_Reg masterMethods[] = {
    {"bind", masterBindMethod},
    {"listen", masterListenMethod},
    {"connect", masterConnectMethod},
    {"setoption", masterSetOptionMethod},
    {"settimeout", masterSetTimeoutMethod},
    {"close", masterCloseMethod},
    {nullptr, nullptr},
};

}  // namespace vornal::socketcore
