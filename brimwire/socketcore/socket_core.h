#ifndef VORNAL_BRIMWIRE_SOCKETCORE_SOCKET_CORE_H_
#define VORNAL_BRIMWIRE_SOCKETCORE_SOCKET_CORE_H_

struct lua_State;

namespace vornal::socketcore {

// The loader of the module "socket.core" (for package.preload): TCP clients and masters,
// name resolution, the clock, sleep, a reduced select and skip. Every wait is bounded by the
// sandbox's deadline; the descriptors that scripts open are recorded in the sandbox.
int Loader(lua_State* L);

}  // namespace vornal::socketcore

#endif  // VORNAL_BRIMWIRE_SOCKETCORE_SOCKET_CORE_H_
