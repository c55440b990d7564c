// Methods of "tcp{client}".
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "brimwire/socketcore/socket_object.h"
#include "pkg/lua/sandbox.h"

namespace vornal::socketcore {
namespace {

// receive(n): up to n bytes, one at a time through the reader.
int ReceiveCount(lua_State* L, SocketObject* object, lua_Number count) {
  // Counts arrive already truncated, so 0.9 and negative numbers end here with an empty string and
  // the connection is not touched.
  if (count < 1) {
    lua_pushliteral(L, "");
    return 1;
  }
  // One deadline covers the whole count, so bytes that trickle in do not extend the wait;
  // ReceiveLine instead renews it before each fill.
  SetReadDeadline(object);
  // Gathered in interpreter memory: a huge count cannot grow the process beyond the cap.
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  lua_Number got = 0;
  IoResult failure = IoResult::kOk;
  // Fill reads from the socket only when the buffer is empty; otherwise the turn just takes the
  // next buffered byte. With a count of 5 and "abc" sent before the peer closes, the fourth turn
  // sees kEof and the three bytes are returned as a success.
  while (got < count) {
    IoStatus status = Fill(L, object);
    if (status.result == IoResult::kEof) break;
    if (status.result != IoResult::kOk) {
      failure = status.result;
      if (failure == IoResult::kError) {
        // A luaL_Buffer may keep pieces on the Lua stack. Folding them into one string lets a
        // single pop restore the stack before the failure values are pushed.
        luaL_pushresult(&buffer);
        lua_pop(L, 1);
        return PushFailure(L, status);
      }
      break;
    }
    luaL_addchar(&buffer, object->buffer[object->start++]);
    got++;
  }
  luaL_pushresult(&buffer);
  // After a timeout the gathered bytes are popped, so the script gets only nil and the message;
  // for the run's deadline PushFailure raises instead.
  if (failure != IoResult::kOk) {
    lua_pop(L, 1);
    return PushFailure(L, {failure, ""});
  }
  // End of stream before the first byte gives three values, with "closed" as the message;
  // ReceiveLine and its "EOF" differ here.
  if (got == 0) {
    lua_pop(L, 1);
    lua_pushnil(L);
    lua_pushliteral(L, "closed");
    lua_pushliteral(L, "");
    return 3;
  }
  return 1;
}

// Appends whole runs of buffered bytes until one holds a line feed. Whatever follows the line feed
// stays in the object's buffer for the next receive.
int ReceiveLine(lua_State* L, SocketObject* object) {
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  bool any = false;
  for (;;) {
    // Renewed on each turn, so the timeout limits each wait for more bytes and not the time for
    // the whole line.
    SetReadDeadline(object);
    IoStatus status = Fill(L, object);
    if (status.result == IoResult::kEof && any) break;  // a last line without a line feed
    if (status.result != IoResult::kOk) {
      luaL_pushresult(&buffer);
      lua_pop(L, 1);
      if (status.result == IoResult::kError) return PushFailure(L, status);
      return PushFailure(L, {status.result, ""});
    }
    const char* begin = object->buffer + object->start;
    const size_t available = object->end - object->start;
    const void* lf = std::memchr(begin, '\n', available);
    // The line feed itself is taken too. With "ab\ncd" buffered, it sits at offset 2, take is 3,
    // and "cd" remains from the new start.
    const size_t take = lf == nullptr ? available : static_cast<const char*>(lf) - begin + 1;
    luaL_addlstring(&buffer, begin, take);
    object->start += take;
    any = true;
    if (lf != nullptr) break;
  }
  luaL_pushresult(&buffer);
  size_t length = 0;
  const char* line = lua_tolstring(L, -1, &length);
  // Only a carriage return right before the line feed is dropped: "ab\r\n" has length 4 and
  // becomes "ab". A last line cut off by end of stream keeps its bytes unchanged.
  if (length > 0 && line[length - 1] == '\n') {
    length--;
    if (length > 0 && line[length - 1] == '\r') length--;
    // The pointer is into the string on top of the stack, so that string must stay there until the
    // shorter copy is pushed; lua_replace then puts the copy in its slot.
    lua_pushlstring(L, line, length);
    lua_replace(L, -2);
  }
  return 1;
}

// Collects until end of stream under a single deadline. A stream that is already at its end gives
// an empty string, not a failure.
int ReceiveAll(lua_State* L, SocketObject* object) {
  SetReadDeadline(object);
  luaL_Buffer buffer;
  luaL_buffinit(L, &buffer);
  for (;;) {
    IoStatus status = Fill(L, object);
    if (status.result == IoResult::kEof) break;
    if (status.result != IoResult::kOk) {
      luaL_pushresult(&buffer);
      lua_pop(L, 1);
      if (status.result == IoResult::kError) return PushFailure(L, status);
      return PushFailure(L, {status.result, ""});
    }
    luaL_addlstring(&buffer, object->buffer + object->start, object->end - object->start);
    // Marking the buffer empty makes the next Fill read from the socket; otherwise it would return
    // at once and the same bytes would be appended again.
    object->start = object->end;
  }
  luaL_pushresult(&buffer);
  return 1;
}

int clientReceiveMethod(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  SocketObject* object = checkClient(L);
  // The type test accepts real numbers only, so the string "10" is not taken as a count. A count
  // of 2.9 becomes 2.
  if (lua_type(L, 2) == LUA_TNUMBER) return ReceiveCount(L, object, std::trunc(lua_tonumber(L, 2)));
  if (lua_isnoneornil(L, 2)) return ReceiveLine(L, object);
  if (lua_type(L, 2) == LUA_TSTRING) {
    const char* pattern = lua_tostring(L, 2);
    if (std::strcmp(pattern, "*l") == 0) return ReceiveLine(L, object);
    if (std::strcmp(pattern, "*a") == 0) return ReceiveAll(L, object);
  }
  return luaL_error(L, "client:receive() not implemented yet");
}

int clientSendMethod(lua_State* L) {
  lua::Sandbox::CheckDeadline(L);
  SocketObject* object = checkClient(L);
  size_t length = 0;
  const char* data = lua_isstring(L, 2) ? lua_tolstring(L, 2, &length) : "";
  const lua_Integer i = luaL_optinteger(L, 3, 1);
  // The end position is exclusive and defaults to one past the last byte. For "hello", positions 2
  // and 4 send the two bytes "el", and the defaults 1 and 6 send all five.
  const lua_Integer j = luaL_optinteger(L, 4, static_cast<lua_Integer>(length) + 1);
  if (i < 1 || i > j || j > static_cast<lua_Integer>(length) + 1) {
    return luaL_error(L, "client:send(): positions %d and %d outside 1 to %d", static_cast<int>(i),
                      static_cast<int>(j), static_cast<int>(length) + 1);
  }
  size_t written = 0;
  IoStatus status = WriteAll(L, object, data + (i - 1), static_cast<size_t>(j - i), &written);
  if (status.result != IoResult::kOk) {
    if (status.result == IoResult::kError) return PushFailure(L, status);
    return PushFailure(L, {status.result, ""});
  }
  lua_pushinteger(L, static_cast<lua_Integer>(written));
  return 1;
}

int clientSetTimeoutMethod(lua_State* L) {
  SocketObject* object = checkClient(L);
  // Only the duration is stored; it becomes a deadline when the next receive calls
  // SetReadDeadline.
  object->timeout_ns = CheckTimeoutNanos(L, 2);
  lua_pushinteger(L, 1);
  return 1;
}

int clientCloseMethod(lua_State* L) {
  SocketObject* object = checkClient(L);
  if (object->closed) return luaL_error(L, "use of closed network connection");
  // The object is marked closed and gives up its descriptor before the close, so a close that
  // fails cannot be repeated on a number the system may have reused.
  object->closed = true;
  const int fd = object->fd;
  object->fd = -1;
  if (lua::CloseDescriptor(L, fd) != 0) return luaL_error(L, "%s", std::strerror(errno));
  return 0;
}

int clientDirtyMethod(lua_State* L) {
  checkClient(L);
  lua_pushboolean(L, 0);
  return 1;
}

int clientGetFdMethod(lua_State* L) {
  SocketObject* object = checkClient(L);
  if (object->closed) return luaL_error(L, "use of closed network connection");
  lua::CheckDescriptorRoom(L);
  // The script gets a descriptor of its own, and closing it leaves the object's open. Both refer
  // to the same open socket, so they share its non-blocking flag.
  const int duplicate = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return luaL_error(L, "%s", std::strerror(errno));
  lua::TrackDescriptor(L, duplicate);
  lua_pushinteger(L, duplicate);
  return 1;
}

// The name must be a string literal, since the message is joined from adjacent literals at compile
// time. Each handler checks its receiver first, so a wrong one is reported before the missing
// function.
#define VORNAL_NOT_IMPLEMENTED(handler, name)                      \
  int handler(lua_State* L) {                                      \
    checkClient(L);                                                \
    return luaL_error(L, "client:" name "() not implemented yet"); \
  }
VORNAL_NOT_IMPLEMENTED(clientGetPeerNameMethod, "getpeername")
VORNAL_NOT_IMPLEMENTED(clientGetSockNameMethod, "getsockname")
VORNAL_NOT_IMPLEMENTED(clientGetStatsMethod, "getstats")
VORNAL_NOT_IMPLEMENTED(clientSetOptionMethod, "setoption")
VORNAL_NOT_IMPLEMENTED(clientSetStatsMethod, "setstats")
VORNAL_NOT_IMPLEMENTED(clientShutdownMethod, "shutdown")
#undef VORNAL_NOT_IMPLEMENTED

}  // namespace

// A const array at namespace scope has internal linkage by default; extern makes it visible to
// other source files. The null pair marks the end.
extern const luaL_Reg clientMethods[] = {
    {"receive", clientReceiveMethod},
    {"send", clientSendMethod},
    {"settimeout", clientSetTimeoutMethod},
    {"close", clientCloseMethod},
    {"dirty", clientDirtyMethod},
    {"getfd", clientGetFdMethod},
    {"getpeername", clientGetPeerNameMethod},
    {"getsockname", clientGetSockNameMethod},
    {"getstats", clientGetStatsMethod},
    {"setoption", clientSetOptionMethod},
    {"setstats", clientSetStatsMethod},
    {"shutdown", clientShutdownMethod},
    {nullptr, nullptr},
};

}  // namespace vornal::socketcore
