// The two object types and their checks.
#include <new>

#include "brimwire/socketcore/socket_object.h"
#include "pkg/lua/sandbox.h"

namespace vornal::socketcore {
namespace {

SocketObject* CheckType(lua_State* L, const char* type, const char* message) {
  luaL_checktype(L, 1, LUA_TUSERDATA);
  void* data = lua_touserdata(L, 1);
  bool matches = false;
  if (lua_getmetatable(L, 1)) {
    luaL_getmetatable(L, type);
    matches = lua_rawequal(L, -1, -2);
    lua_pop(L, 2);
  }
  if (!matches) luaL_argerror(L, 1, message);
  return static_cast<SocketObject*>(data);
}

// The metatable is closed to scripts (getmetatable answers false): one that could be read could
// be given a __gc, and the interpreter runs finalisers with its hooks off, past any deadline.
void RegisterType(lua_State* L, const char* type, const luaL_Reg* methods) {
  luaL_newmetatable(L, type);
  lua_newtable(L);
  luaL_register(L, nullptr, methods);
  lua_setfield(L, -2, "__index");
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
}

}  // namespace

extern const luaL_Reg clientMethods[];
extern const luaL_Reg masterMethods[];

SocketObject* checkClient(lua_State* L) { return CheckType(L, kClientType, "client expected"); }
SocketObject* checkMaster(lua_State* L) { return CheckType(L, kMasterType, "master expected"); }

void BecomeClient(lua_State* L, int index, SocketObject* object, int fd, int64_t timeout_ns) {
  index = index < 0 ? lua_gettop(L) + 1 + index : index;
  object->is_client = true;
  object->fd = fd;
  object->closed = false;
  object->timeout_ns = timeout_ns;
  object->deadline_ns = 0;
  object->start = 0;
  object->end = 0;
  luaL_getmetatable(L, kClientType);
  lua_setmetatable(L, index);
}

void PushClient(lua_State* L, int fd, int64_t timeout_ns) {
  // REQUIRES: `fd` is in the sandbox's record already, so that a memory error here leaks
  // nothing.
  auto* object = new (lua_newuserdata(L, sizeof(SocketObject))) SocketObject();
  BecomeClient(L, -1, object, fd, timeout_ns);
}

void registerClientType(lua_State* L) { RegisterType(L, kClientType, clientMethods); }
void registerMasterType(lua_State* L) { RegisterType(L, kMasterType, masterMethods); }

}  // namespace vornal::socketcore
