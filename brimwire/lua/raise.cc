#include "brimwire/lua/raise.h"

#include <cstdarg>
#include <cstdlib>

#include "lua.hpp"

namespace vornal::brimwire {

void RaiseError(lua_State* L, const char* format, ...) {
  // The first frame that runs a script line: a loader runs under `require`, which runs under
  // the script.
  lua_Debug ar;
  int level = 1;
  bool found = false;
  for (; lua_getstack(L, level, &ar) != 0; ++level) {
    if (lua_getinfo(L, "l", &ar) != 0 && ar.currentline > 0) {
      found = true;
      break;
    }
  }
  if (found) {
    luaL_where(L, level);
  } else {
    lua_pushliteral(L, "");
  }
  va_list args;
  va_start(args, format);
  lua_pushvfstring(L, format, args);
  va_end(args);
  lua_concat(L, 2);
  lua_error(L);
  std::abort();  // lua_error does not return
}

}  // namespace vornal::brimwire
