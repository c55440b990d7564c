#ifndef VORNAL_BRIMWIRE_MIMECORE_FUNCTIONS_H_
#define VORNAL_BRIMWIRE_MIMECORE_FUNCTIONS_H_

#include <cstddef>

#include "lua.hpp"

namespace vornal::mimecore {

// The module's functions, each answering two results (LuaSocket's calling convention).
int b64Fn(lua_State* L);
int unb64Fn(lua_State* L);
int qpFn(lua_State* L);
int unqpFn(lua_State* L);
int qpwrpFn(lua_State* L);
int wrpFn(lua_State* L);
int eolFn(lua_State* L);
int dotFn(lua_State* L);

// A chunk argument: a text unchanged, a number in its text form, anything else empty.
const char* ChunkArg(lua_State* L, int index, size_t* length);
// Writes a character read by NextChar back in UTF-8.
void AddChar(luaL_Buffer* buffer, const char* bytes, size_t size, bool valid);
// Pushes the buffer's text, or nil when it is empty.
void PushResultOrNil(lua_State* L, luaL_Buffer* buffer);

}  // namespace vornal::mimecore

#endif  // VORNAL_BRIMWIRE_MIMECORE_FUNCTIONS_H_
