#include "brimwire/socketcore/socket_core.h"

#include <time.h>

#include <chrono>
#include <cmath>
#include <new>
#include <string>

#include "absl/time/time.h"
#include "brimwire/socketcore/socket_object.h"
#include "pkg/lua/sandbox.h"

namespace vornal::socketcore {
namespace {

int connectFn(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  lua::CheckDescriptorRoom(L);
  const char* address = luaL_checkstring(L, 1);
  const lua_Integer port = luaL_checkinteger(L, 2);
  int fd = -1;
  IoResult result = IoResult::kOk;
  int pushed = 0;
  {
    IoStatus status;
    fd = Dial(L, address, port, 0, &status);
    result = status.result;
    if (fd < 0 && result == IoResult::kError) pushed = PushNilAndText(L, status.text);
  }
  if (pushed < 0) return lua_error(L);
  if (fd < 0) {
    if (result == IoResult::kRunDeadline) lua::Sandbox::RaiseDeadline(L);
    return 2;
  }
  lua::TrackDescriptor(L, fd);
  PushClient(L, fd, 0);
  return 1;
}

int NewMaster(lua_State* L, int family) {
  auto* object = new (lua_newuserdata(L, sizeof(SocketObject))) SocketObject();
  object->family = family;
  lua_newtable(L);  // address, port and options
  lua_newtable(L);
  lua_setfield(L, -2, "options");
  lua_setfenv(L, -2);
  luaL_getmetatable(L, kMasterType);
  lua_setmetatable(L, -2);
  return 1;
}

int tcpFn(lua_State* L) { return NewMaster(L, 0); }
int tcp4Fn(lua_State* L) { return NewMaster(L, 2); }
int tcp6Fn(lua_State* L) { return NewMaster(L, 23); }

int udpFn(lua_State* L) { return luaL_error(L, "socket.udp() not implemented yet"); }

int gettimeFn(lua_State* L) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  lua_pushnumber(L,
                 static_cast<lua_Number>(now.tv_sec) + static_cast<lua_Number>(now.tv_nsec) / 1e9);
  return 1;
}

// Blocks for `seconds`, never past the run's deadline, which ends the run.
void Block(lua_State* L, lua_Number seconds) {
  lua::Sandbox::CheckDeadline(L);
  const lua_Number nanos = seconds * 1e9;
  if (!(nanos >= 1)) return;  // 0 or less, or not a number at all
  absl::Duration wait =
      nanos >= 9e18 ? absl::InfiniteDuration() : absl::Nanoseconds(static_cast<int64_t>(nanos));
  bool cut = false;
  if (const lua::Sandbox* sandbox = lua::Sandbox::From(L); sandbox != nullptr) {
    const absl::Duration left = sandbox->TimeLeft();
    if (left < wait) {
      wait = left;
      cut = true;
    }
  }
  if (wait == absl::InfiniteDuration()) wait = absl::Hours(24 * 365);
  if (wait > absl::ZeroDuration()) absl::SleepFor(wait);
  if (cut) lua::Sandbox::RaiseDeadline(L);
}

int sleepFn(lua_State* L) {
  if (lua_type(L, 1) != LUA_TNUMBER) {
    return luaL_error(L, "Malformed timeout in call to socket.sleep(time)");
  }
  Block(L, lua_tonumber(L, 1));
  return 0;
}

int selectFn(lua_State* L) {
  if (!lua_isnoneornil(L, 1) || !lua_isnoneornil(L, 2)) {
    return luaL_error(L, "socket.select(recvt,sendt,timeout) not implemented yet");
  }
  if (lua_type(L, 3) != LUA_TNUMBER) {
    return luaL_error(L, "Malformed timeout in call to socket.select(?,?,timeout)");
  }
  Block(L, lua_tonumber(L, 3));
  lua_pushliteral(L, "timeout");
  return 1;
}

int skipFn(lua_State* L) {
  const int count = lua_gettop(L);
  lua_Number d = std::trunc(lua_tonumber(L, 1));
  // Not a whole number at all: counts as 0, as a value that is no number does. A C function
  // must never answer a negative count: the interpreter takes that for a yield.
  if (std::isnan(d)) d = 0;
  if (d < 0) return count;
  if (d + 1 >= count) return 0;
  return count - static_cast<int>(d) - 1;
}

const luaL_Reg exports[] = {
    {"connect", connectFn}, {"tcp", tcpFn},         {"tcp4", tcp4Fn},   {"tcp6", tcp6Fn},
    {"udp", udpFn},         {"gettime", gettimeFn}, {"sleep", sleepFn}, {"select", selectFn},
    {"skip", skipFn},       {nullptr, nullptr},
};

}  // namespace

int Loader(lua_State* L) {
  lua_newtable(L);
  luaL_register(L, nullptr, exports);
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "_DEBUG");
  lua_pushliteral(L, "0.0.0");
  lua_setfield(L, -2, "_VERSION");
  registerClientType(L);
  registerMasterType(L);
  registerDNSTable(L);
  return 1;
}

}  // namespace vornal::socketcore
