#ifndef VORNAL_PKG_LUA_NETWORK_POLICY_H_
#define VORNAL_PKG_LUA_NETWORK_POLICY_H_

#include <sys/socket.h>

#include <string_view>

struct lua_State;

namespace vornal::lua {

inline constexpr std::string_view kPrivateAddressRefused =
    "connections to loopback, link-local and private addresses are not allowed";

// True for addresses that a server-side script must not reach unless the operator allows it:
// loopback, unspecified, link-local, private, shared (carrier-grade NAT), multicast and
// reserved ranges, and the IPv4-mapped and NAT64 forms of those. Addresses of other families
// count as restricted.
bool IsRestrictedAddress(const sockaddr* address);

// Whether a native in `L` may dial `address`: always in states that are no sandbox or whose
// sandbox allows private addresses, else only when the address is not restricted.
bool MayConnect(lua_State* L, const sockaddr* address);

}  // namespace vornal::lua

#endif  // VORNAL_PKG_LUA_NETWORK_POLICY_H_
