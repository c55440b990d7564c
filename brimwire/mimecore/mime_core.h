#ifndef VORNAL_BRIMWIRE_MIMECORE_MIME_CORE_H_
#define VORNAL_BRIMWIRE_MIMECORE_MIME_CORE_H_

struct lua_State;

namespace vornal::mimecore {

// The loader of the module "mime.core" (for package.preload): answers the module table with
// b64, dot, eol, qp, qpwrp, unb64, unqp and wrp. The functions keep no state and may run in
// any number of states at once.
int Loader(lua_State* L);

}  // namespace vornal::mimecore

#endif  // VORNAL_BRIMWIRE_MIMECORE_MIME_CORE_H_
