/*
 * Decides whether a native may dial an address by testing it against fixed blocks of IPv4 and IPv6
 * space. MayConnect looks up the sandbox of the calling state and, unless that settles it, asks
 * IsRestrictedAddress, which picks the check by address family. The IPv4-mapped and NAT64 forms of
 * IPv6 are sent back through the IPv4 table, so that both spellings of one host get the same
 * answer.
 */
#include "pkg/lua/network_policy.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>

#include "pkg/lua/sandbox.h"

namespace vornal::lua {
namespace {

bool InRange(uint32_t address, uint32_t network, int prefix) {
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (address & mask) == (network & mask);
}

// `address` in host byte order.
bool IsRestrictedV4(uint32_t address) {
  struct Range {
    uint32_t network;
    int prefix;
  };
  static constexpr Range kRanges[] = {
      {0x00000000, 8},   // unspecified ("this network")
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0A80000, 16},  // private
      {0xE0000000, 3},   // multicast and reserved, broadcast included
  };
  for (const Range& range : kRanges) {
    if (InRange(address, range.network, range.prefix)) return true;
  }
  return false;
}

bool IsRestrictedV6(const uint8_t* a) {
  static constexpr uint8_t kZero[16] = {};
  // :: and ::1
  if (std::memcmp(a, kZero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;
  if ((a[0] & 0xFE) == 0xFC) return true;                  // fc00::/7, unique local
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;  // fe80::/10, link-local
  if (a[0] == 0xFF) return true;                           // ff00::/8, multicast
  const uint32_t tail =
      (uint32_t{a[12]} << 24) | (uint32_t{a[13]} << 16) | (uint32_t{a[14]} << 8) | uint32_t{a[15]};
  // ::ffff:0:0/96, IPv4-mapped
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, kMapped, 12) == 0) return IsRestrictedV4(tail);
  // 64:ff9b::/96, NAT64
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(a, kNat64, 12) == 0) return IsRestrictedV4(tail);
  return false;
}

}  // namespace

bool IsRestrictedAddress(const sockaddr* address) {
  if (address == nullptr) return true;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return IsRestrictedV4(ntohl(v4->sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IsRestrictedV6(v6->sin6_addr.s6_addr);
  }
  return true;
}

bool MayConnect(lua_State* L, const sockaddr* address) {
  const Sandbox* sandbox = Sandbox::From(L);
  if (sandbox == nullptr || sandbox->allow_private_addresses()) return true;
  return !IsRestrictedAddress(address);
}

}  // namespace vornal::lua
