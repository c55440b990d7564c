/*
 * Turns the held Lua scripts into module loaders. Each small lua_CFunction pairs one FileSet with
 * its file name, and loader looks up the text, compiles it and runs it in the caller's state. A
 * failure at any of these steps is reported through RaiseError.
 */
#include "brimwire/lua/loaders.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "brimwire/lua/raise.h"
#include "lua.hpp"

namespace vornal::brimwire {

absl::StatusOr<std::string_view> ReadFile(const FileSet& files, std::string_view name) {
  if (name != files.name) {
    return absl::NotFoundError(absl::StrCat("open ", std::string(name), ": file does not exist"));
  }
  return files.text;
}

int loader(lua_State* L, const FileSet& files, const char* name) {
  absl::StatusOr<std::string_view> text = ReadFile(files, name);
  if (!text.ok()) {
    const std::string error(text.status().message());
    RaiseError(L, "Error reading %s: %s", name, error.c_str());
  }
  // The "@" tells Lua that the chunk name is a file name, so messages begin like "url.lua:12:".
  const std::string chunk_name = absl::StrCat("@", name);
  if (luaL_loadbuffer(L, text->data(), text->size(), chunk_name.c_str()) != 0 ||
      lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    const char* error = lua_tostring(L, -1);
    RaiseError(L, "Error loading %s: %s", name, error != nullptr ? error : "?");
  }
  // Only the top value is handed back. A chunk that returns nothing leaves the loader's own last
  // argument there.
  return 1;
}

int Ltn12Loader(lua_State* L) { return loader(L, ltn12DotLua, "ltn12.lua"); }
int MimeLoader(lua_State* L) { return loader(L, mimeDotLua, "mime.lua"); }
int SocketLoader(lua_State* L) { return loader(L, socketDotLua, "socket.lua"); }
int FtpLoader(lua_State* L) { return loader(L, ftpDotLua, "ftp.lua"); }
int HeadersLoader(lua_State* L) { return loader(L, headersDotLua, "headers.lua"); }
int SmtpLoader(lua_State* L) { return loader(L, smtpDotLua, "smtp.lua"); }
int TpLoader(lua_State* L) { return loader(L, tpDotLua, "tp.lua"); }
int UrlLoader(lua_State* L) { return loader(L, urlDotLua, "url.lua"); }

}  // namespace vornal::brimwire
