#include "brimwire/preload.h"

#include "brimwire/lua/loaders.h"
#include "brimwire/mimecore/mime_core.h"
#include "brimwire/socketcore/socket_core.h"
#include "brimwire/socketexcept/socket_except.h"
#include "brimwire/sockethttp/socket_http.h"
#include "lua.hpp"

namespace vornal::brimwire {
namespace {

struct Module {
  const char* name;
  lua_CFunction loader;
};

constexpr Module kModules[] = {
    {"ltn12", &Ltn12Loader},
    {"mime.core", &mimecore::Loader},
    {"mime", &MimeLoader},
    {"socket", &SocketLoader},
    {"socket.core", &socketcore::Loader},
    {"socket.except", &socketexcept::Loader},
    {"socket.ftp", &FtpLoader},
    {"socket.headers", &HeadersLoader},
    {"socket.http", &sockethttp::Loader},
    {"socket.smtp", &SmtpLoader},
    {"socket.tp", &TpLoader},
    {"socket.url", &UrlLoader},
};

int EnterLoaders(lua_State* L) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  for (const Module& module : kModules) {
    lua_pushcfunction(L, module.loader);
    lua_setfield(L, -2, module.name);
  }
  lua_pop(L, 2);
  return 0;
}

}  // namespace

// In a protected call: outside one, a memory error would reach the interpreter's panic. A
// state without the memory for twelve table entries runs its script without them.
void Preload(lua_State* L) {
  if (lua_cpcall(L, &EnterLoaders, nullptr) != 0) lua_pop(L, 1);
}

}  // namespace vornal::brimwire
