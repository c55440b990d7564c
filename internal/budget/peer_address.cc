/*
 * Reduces a peer's address text to the key its share is counted under, by cutting off the port and
 * then trying the host as IPv4 before IPv6.
 */
#include "internal/budget/peer_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "absl/strings/str_format.h"

namespace vornal::budget {
namespace {

// "192.0.2.7:5000" -> "192.0.2.7", "[::1]:5000" -> "::1"; an address without port stays.
std::string_view HostPart(std::string_view remote) {
  if (remote.starts_with('[')) {
    const size_t close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  const size_t colon = remote.find(':');
  // A second colon means a bare IPv6 address, whose last group is no port.
  if (colon != std::string_view::npos && remote.find(':', colon + 1) == std::string_view::npos) {
    return remote.substr(0, colon);
  }
  return remote;
}

}  // namespace

std::string PeerShareKey(std::string_view remote) {
  const std::string host(HostPart(remote));
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return host;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::string(remote);
  const unsigned char* b = v6.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return absl::StrFormat("%d.%d.%d.%d", b[12], b[13], b[14], b[15]);
  return absl::StrFormat("%x:%x:%x:%x::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
                         (b[4] << 8) | b[5], (b[6] << 8) | b[7]);
}

}  // namespace vornal::budget
