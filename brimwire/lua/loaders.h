#ifndef VORNAL_BRIMWIRE_LUA_LOADERS_H_
#define VORNAL_BRIMWIRE_LUA_LOADERS_H_

#include "brimwire/lua/file_set.h"

struct lua_State;

namespace vornal::brimwire {

// The script loader: runs the file `name` of `files` in `L` as one chunk in protected mode
// and answers its last result, or the loader's own argument when the chunk returns nothing.
// Raises "Error reading <name>: <error>" when the set holds no such file and "Error loading
// <name>: <error>" when the chunk fails. Answers 1, the number of its results.
int loader(lua_State* L, const FileSet& files, const char* name);

// The loaders of the script modules (for package.preload), each `loader` over its own set.
int Ltn12Loader(lua_State* L);    // ltn12
int MimeLoader(lua_State* L);     // mime
int SocketLoader(lua_State* L);   // socket
int FtpLoader(lua_State* L);      // socket.ftp
int HeadersLoader(lua_State* L);  // socket.headers
int SmtpLoader(lua_State* L);     // socket.smtp
int TpLoader(lua_State* L);       // socket.tp
int UrlLoader(lua_State* L);      // socket.url

}  // namespace vornal::brimwire

#endif  // VORNAL_BRIMWIRE_LUA_LOADERS_H_
