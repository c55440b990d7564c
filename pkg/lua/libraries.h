#ifndef VORNAL_PKG_LUA_LIBRARIES_H_
#define VORNAL_PKG_LUA_LIBRARIES_H_

struct lua_State;

namespace vornal::lua {

// Opens the libraries of a sandboxed state (see Sandbox) into `L`. Raises on a memory error.
int OpenSandboxLibraries(lua_State* L);

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_LIBRARIES_H_
