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

}  // namespace

void Preload(lua_State* L) {
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  for (const Module& module : kModules) {
    lua_pushcfunction(L, module.loader);
    lua_setfield(L, -2, module.name);
  }
  lua_pop(L, 2);
}

}  // namespace vornal::brimwire
