/*
 * Builds the module table from a null-terminated list of functions, and holds the argument and
 * result helpers which those functions share.
 */
#include "brimwire/mimecore/mime_core.h"

#include "brimwire/mimecore/functions.h"
#include "brimwire/mimecore/tables.h"

namespace vornal::mimecore {
namespace {

const luaL_Reg kExports[] = {
    {"b64", b64Fn},     {"dot", dotFn},   {"eol", eolFn}, {"qp", qpFn},       {"qpwrp", qpwrpFn},
    {"unb64", unb64Fn}, {"unqp", unqpFn}, {"wrp", wrpFn}, {nullptr, nullptr},
};

}  // namespace

const char* ChunkArg(lua_State* L, int index, size_t* length) {
  // lua_tolstring converts a number within its stack slot, so the pointer holds while the argument
  // stays there.
  if (lua_isstring(L, index)) return lua_tolstring(L, index, length);
  *length = 0;
  return "";
}

void AddChar(luaL_Buffer* buffer, const char* bytes, size_t size, bool valid) {
  if (valid) {
    luaL_addlstring(buffer, bytes, size);
  } else {
    luaL_addlstring(buffer, kReplacement, 3);
  }
}

void PushResultOrNil(lua_State* L, luaL_Buffer* buffer) {
  luaL_pushresult(buffer);
  // The length is tested after the push because a buffer may already have moved part of its text
  // to the stack.
  if (lua_objlen(L, -1) == 0) {
    lua_pop(L, 1);
    lua_pushnil(L);
  }
}

int Loader(lua_State* L) {
  // The lookup tables are ready before the first function runs.
  B64Unbase();
  QpClasses();
  QpUnbase();
  lua_newtable(L);
  for (const luaL_Reg* entry = kExports; entry->name != nullptr; ++entry) {
    lua_pushcfunction(L, entry->func);
    lua_setfield(L, -2, entry->name);
  }
  return 1;
}

}  // namespace vornal::mimecore
