#ifndef VORNAL_BRIMWIRE_LUA_RAISE_H_
#define VORNAL_BRIMWIRE_LUA_RAISE_H_

struct lua_State;

namespace vornal::brimwire {

// Raises a Lua error formatted as lua_pushfstring formats, with the position of the nearest
// calling script line in front of it (natives and `require` have none of their own).
[[noreturn]] void RaiseError(lua_State* L, const char* format, ...);

}  // namespace vornal::brimwire

#endif  // VORNAL_BRIMWIRE_LUA_RAISE_H_
