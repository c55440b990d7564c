#ifndef VORNAL_PKG_LUA_STRING_PATTERNS_H_
#define VORNAL_PKG_LUA_STRING_PATTERNS_H_

struct lua_State;

namespace vornal::lua {

// Sets `find`, `match`, `gmatch` and `gsub` in the table on top of `L`'s stack to functions
// with the Lua 5.1 string library's behaviour over PatternMatcher.
void RegisterPatternFunctions(lua_State* L);

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_STRING_PATTERNS_H_
