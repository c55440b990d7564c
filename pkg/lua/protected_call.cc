#include "pkg/lua/protected_call.h"

#include "lua.hpp"

namespace vornal::lua {
namespace {

// The registry key of the transfer table: its address.
const char kTransferKey = 0;

struct Call {
  absl::FunctionRef<int(lua_State*)>* body;
  int nargs;
  int results;
};

// Pushes the transfer table, or nil when the state has none.
void PushTransfer(lua_State* L) {
  lua_pushlightuserdata(L, const_cast<char*>(&kTransferKey));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

int RunProtected(lua_State* L) {
  auto* call = static_cast<Call*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  // Room for the values and the table, so that the caller can take them without growing its
  // stack: the stack only shrinks in a collection, and taking them allocates nothing.
  luaL_checkstack(L, 2 * kMaxProtectedValues + 4, "too many values");
  PrepareProtectedCalls(L);
  PushTransfer(L);
  for (int i = 1; i <= call->nargs; ++i) {
    lua_rawgeti(L, 1, i);
    lua_pushnil(L);
    lua_rawseti(L, 1, i);
  }
  lua_remove(L, 1);
  const int results = (*call->body)(L);
  const int top = lua_gettop(L);
  PushTransfer(L);
  for (int i = 1; i <= results; ++i) {
    lua_pushvalue(L, top - results + i);
    lua_rawseti(L, -2, i);
  }
  call->results = results;
  return 0;
}

}  // namespace

void PrepareProtectedCalls(lua_State* L) {
  PushTransfer(L);
  const bool present = lua_istable(L, -1);
  lua_pop(L, 1);
  if (present) return;
  lua_pushlightuserdata(L, const_cast<char*>(&kTransferKey));
  lua_createtable(L, kMaxProtectedValues, 0);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

int ProtectedCall(lua_State* L, int nargs, absl::FunctionRef<int(lua_State*)> body) {
  Call call{&body, nargs, 0};
  if (nargs > 0) {
    // Into the array part of the transfer table: no allocation once the table exists.
    PushTransfer(L);
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      PrepareProtectedCalls(L);
      PushTransfer(L);
    }
    lua_insert(L, -(nargs + 1));
    for (int i = nargs; i >= 1; --i) lua_rawseti(L, -(i + 1), i);
    lua_pop(L, 1);
  }
  if (lua_cpcall(L, &RunProtected, &call) != 0) return -1;
  PushTransfer(L);
  const int table = lua_gettop(L);
  for (int i = 1; i <= call.results; ++i) lua_rawgeti(L, table, i);
  for (int i = 1; i <= call.results; ++i) {
    lua_pushnil(L);
    lua_rawseti(L, table, i);
  }
  lua_remove(L, table);
  return call.results;
}

}  // namespace vornal::lua
