/*
 * Checks the classification of literal addresses, many of them at the borders of a range.
 * Restricted turns each text into a socket address and passes it to IsRestrictedAddress, and the
 * table holds the expected verdict. No Lua state is made, so the sandbox's own setting plays no
 * part.
 */
#include "pkg/lua/network_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "gtest/gtest.h"

namespace vornal::lua {
namespace {

bool Restricted(const std::string& text) {
  sockaddr_storage storage;
  std::memset(&storage, 0, sizeof(storage));
  // A colon occurs in every IPv6 text and in no dotted IPv4 one, so it picks the family. The check
  // on inet_pton matters because a text that fails to parse would leave the zeroed address, which
  // counts as restricted, and a case could pass for the wrong reason.
  if (text.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr), 1) << text;
  }
  return IsRestrictedAddress(reinterpret_cast<const sockaddr*>(&storage));
}

TEST(NetworkPolicyTest, AddressClasses) {
  const struct {
    const char* address;
    bool restricted;
  } kCases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"169.254.169.254", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.128.0.1", false},
      {"224.0.0.1", true},
      {"239.255.255.250", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"8.8.8.8", false},
      {"93.184.216.34", false},
      {"11.0.0.1", false},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b::808:808", false},
      {"2001:4860:4860::8888", false},
      {"2606:4700::1111", false},
  };
  for (const auto& c : kCases) {
    // Names the address in a failure, which would otherwise show just two booleans.
    SCOPED_TRACE(c.address);
    EXPECT_EQ(Restricted(c.address), c.restricted);
  }
}

}  // namespace
}  // namespace vornal::lua
