#ifndef VORNAL_BRIMWIRE_PRELOAD_H_
#define VORNAL_BRIMWIRE_PRELOAD_H_

struct lua_State;

namespace vornal::brimwire {

// Enters the loaders of the twelve brimwire modules into `L`'s package.preload, in this order:
// ltn12, mime.core, mime, socket, socket.core, socket.except, socket.ftp, socket.headers,
// socket.http, socket.smtp, socket.tp, socket.url. Loads nothing: a module is built when a
// script first requires it. Calling it again enters the same loaders again.
//
// REQUIRES: `L` has the package library open (a sandbox state has).
void Preload(lua_State* L);

}  // namespace vornal::brimwire

#endif  // VORNAL_BRIMWIRE_PRELOAD_H_
