#ifndef VORNAL_BRIMWIRE_SOCKETEXCEPT_SOCKET_EXCEPT_H_
#define VORNAL_BRIMWIRE_SOCKETEXCEPT_SOCKET_EXCEPT_H_

#include <string_view>

struct lua_State;

namespace vornal::socketexcept {

// The text of "except.lua": the module table of `newtry` and `protect`, LuaSocket's
// exception scheme. An exception is a table holding the error value at [1] under the
// module's one private metatable; try functions raise them, protected functions turn them
// back into nil and the value and raise every other error again unchanged.
extern const std::string_view kExceptLua;

// The loader of the module "socket.except" (for package.preload): runs kExceptLua in `L`
// and answers its module table; a failed run raises "Error loading except.lua: <error>".
int Loader(lua_State* L);

}  // namespace vornal::socketexcept

#endif  // VORNAL_BRIMWIRE_SOCKETEXCEPT_SOCKET_EXCEPT_H_
