#include "absl/strings/ascii.h"
#include "brimwire/sockethttp/socket_http.h"
#include "lua.hpp"

namespace vornal::sockethttp {

void createHeadersTable(lua_State* L, const std::vector<httpclient::Header>& headers) {
  lua_newtable(L);
  for (const httpclient::Header& header : headers) {
    const std::string name = absl::AsciiStrToLower(header.name);
    lua_pushlstring(L, name.data(), name.size());
    lua_rawget(L, -2);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      lua_pushlstring(L, header.value.data(), header.value.size());
    } else {
      lua_pushliteral(L, "\n");
      lua_pushlstring(L, header.value.data(), header.value.size());
      lua_concat(L, 3);
    }
    lua_pushlstring(L, name.data(), name.size());
    lua_insert(L, -2);
    lua_rawset(L, -3);
  }
}

}  // namespace vornal::sockethttp
