#include "absl/strings/ascii.h"
#include "brimwire/sockethttp/socket_http.h"
#include "lua.hpp"

namespace vornal::sockethttp {

void createHeadersTable(lua_State* L, const std::vector<httpclient::Header>& headers) {
  lua_newtable(L);
  const int table = lua_gettop(L);
  for (const httpclient::Header& header : headers) {
    // The lower-case name is made in interpreter memory: a memory error may unwind from any
    // of these calls, and no C++ object of this frame may be left behind by it.
    luaL_Buffer name;
    luaL_buffinit(L, &name);
    for (const char c : header.name) luaL_addchar(&name, absl::ascii_tolower(c));
    luaL_pushresult(&name);
    lua_pushvalue(L, -1);
    lua_rawget(L, table);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_pushlstring(L, header.value.data(), header.value.size());
    } else {
      lua_pushliteral(L, "\n");
      lua_pushlstring(L, header.value.data(), header.value.size());
      lua_concat(L, 3);
    }
    lua_rawset(L, table);
  }
}

}  // namespace vornal::sockethttp
