#ifndef VORNAL_INTERNAL_BUDGET_PEER_ADDRESS_H_
#define VORNAL_INTERNAL_BUDGET_PEER_ADDRESS_H_

#include <string>
#include <string_view>

namespace vornal::budget {

// The part of a peer's address that one holder controls, as shares of the server count it:
// an IPv4 address whole ("192.0.2.7"), an IPv6 address by its /64 ("2001:db8:1:2::/64"), as
// one host usually holds a whole /64. An IPv4-mapped IPv6 address counts as its IPv4 address.
//
// `remote` is an address with or without its port: "192.0.2.7:5000", "[2001:db8::1]:5000",
// "2001:db8::1". Text that is no address is its own key.
std::string PeerShareKey(std::string_view remote);

}  // namespace vornal::budget

#endif  // VORNAL_INTERNAL_BUDGET_PEER_ADDRESS_H_
