/*
 * Describes a reported network interface as plain value structs, each paired with a static
 * Fields() table that ties its members to the keys they are written under.
 * RedfishEthernetInterface is the root: it holds the DHCP, VLAN and auto-configuration records as
 * optionals and the address tables as lists of small records. Records are filled from protobuf
 * messages by the FromPB overloads and turned back by ToPB, while Assign copies one whole
 * interface onto another. A new member therefore has to be added in step to the struct, its
 * Fields() table, both conversions and, for the root, Assign.
 */
#ifndef VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// The records of a reported network interface follow the Redfish EthernetInterface schema:
// members are optional (absent differs from empty, false or zero) unless said otherwise,
// and absent members are left out.

struct RedfishEthernetInterfaceDHCPv4 {
  // Three states matter for each of these flags: absent, false and true. A plain `if
  // (dhcp_enabled)` asks whether the flag was reported, not whether it is on; the value needs
  // `*dhcp_enabled`.
  std::optional<bool> dhcp_enabled;
  // Kept as the text that was received; the conversions neither parse nor normalise it.
  std::optional<std::string> fallback_address;
  std::optional<bool> use_dns_servers;
  std::optional<bool> use_domain_name;
  std::optional<bool> use_gateway;
  std::optional<bool> use_ntp_servers;
  std::optional<bool> use_static_routes;

  // Pairs each member pointer with two key strings, which are the same in this table. It is static
  // and constexpr because the pointers belong to the type, not to an object, so one table serves
  // all instances. A member left out of the table still compiles and still converts to and from
  // protobuf, but code that walks the table cannot see it.
  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishEthernetInterfaceDHCPv4::dhcp_enabled, "dhcpEnabled,omitempty",
              "dhcpEnabled,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv4::fallback_address, "fallbackAddress,omitempty",
              "fallbackAddress,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv4::use_dns_servers, "useDnsServers,omitempty",
              "useDnsServers,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv4::use_domain_name, "useDomainName,omitempty",
              "useDomainName,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv4::use_gateway, "useGateway,omitempty",
              "useGateway,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv4::use_ntp_servers, "useNtpServers,omitempty",
              "useNtpServers,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv4::use_static_routes, "useStaticRoutes,omitempty",
              "useStaticRoutes,omitempty"),
    };
  }
};

// Shares several member names and keys with the DHCPv4 record, such as useDnsServers. They do not
// clash, because the interface nests the two records under the separate keys dhcpv4 and dhcpv6.
struct RedfishEthernetInterfaceDHCPv6 {
  // Free text, copied as it stands in both directions, unlike the interface type, which is
  // translated from and to an enumeration.
  std::optional<std::string> operating_mode;
  std::optional<bool> use_dns_servers;
  std::optional<bool> use_domain_name;
  std::optional<bool> use_ntp_servers;
  std::optional<bool> use_rapid_commit;

  // The keys are literals and are not derived from the member names, so renaming a member leaves
  // the written form unchanged, while editing a key changes it.
  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishEthernetInterfaceDHCPv6::operating_mode, "operatingMode,omitempty",
              "operatingMode,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv6::use_dns_servers, "useDnsServers,omitempty",
              "useDnsServers,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv6::use_domain_name, "useDomainName,omitempty",
              "useDomainName,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv6::use_ntp_servers, "useNtpServers,omitempty",
              "useNtpServers,omitempty"),
        Field(&RedfishEthernetInterfaceDHCPv6::use_rapid_commit, "useRapidCommit,omitempty",
              "useRapidCommit,omitempty"),
    };
  }
};

// Covers both address families in one record. Each flag is reported on its own, so one may be
// present while the other is absent.
struct RedfishEthernetInterfaceStatelessAddressAutoConfig {
  std::optional<bool> ipv4_auto_config_enabled;
  std::optional<bool> ipv6_auto_config_enabled;

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishEthernetInterfaceStatelessAddressAutoConfig::ipv4_auto_config_enabled,
              "ipv4AutoConfigEnabled,omitempty", "ipv4AutoConfigEnabled,omitempty"),
        Field(&RedfishEthernetInterfaceStatelessAddressAutoConfig::ipv6_auto_config_enabled,
              "ipv6AutoConfigEnabled,omitempty", "ipv6AutoConfigEnabled,omitempty"),
    };
  }
};

// Used as the `vlan` member of an interface. An interface without VLAN data has no such record at
// all, which differs from a record whose members are all absent.
struct GetRedfishEthernetInterfacesResponse_VLAN {
  std::optional<bool> tagged;
  std::optional<bool> vlan_enable;
  // Zero is a value like any other here: a reported 0 is stored and sent back as 0, while an
  // unreported one stays absent. The conversions apply no range.
  std::optional<uint32_t> vlan_id;
  std::optional<uint32_t> vlan_priority;

  static constexpr auto Fields() {
    return FieldList{
        Field(&GetRedfishEthernetInterfacesResponse_VLAN::tagged, "tagged,omitempty",
              "tagged,omitempty"),
        Field(&GetRedfishEthernetInterfacesResponse_VLAN::vlan_enable, "vlanEnable,omitempty",
              "vlanEnable,omitempty"),
        Field(&GetRedfishEthernetInterfacesResponse_VLAN::vlan_id, "vlanId,omitempty",
              "vlanId,omitempty"),
        Field(&GetRedfishEthernetInterfacesResponse_VLAN::vlan_priority, "vlanPriority,omitempty",
              "vlanPriority,omitempty"),
    };
  }
};

// Serves both the `ipv4_addresses` and the `ipv4_static_addresses` lists, so a change to it
// affects both keys of the interface.
struct RedfishIPv4Address {
  std::optional<std::string> address;
  std::optional<std::string> address_origin;
  std::optional<std::string> gateway;
  // The mask is text of its own rather than a prefix length, unlike the IPv6 records, which carry
  // a number.
  std::optional<std::string> subnet_mask;

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishIPv4Address::address, "address,omitempty", "address,omitempty"),
        Field(&RedfishIPv4Address::address_origin, "addressOrigin,omitempty",
              "addressOrigin,omitempty"),
        Field(&RedfishIPv4Address::gateway, "gateway,omitempty", "gateway,omitempty"),
        Field(&RedfishIPv4Address::subnet_mask, "subnetMask,omitempty", "subnetMask,omitempty"),
    };
  }
};

// Used only for the `ipv6_addresses` list; static addresses and static gateways have smaller
// records of their own, with different rules for what is left out.
struct RedfishIPv6Address {
  std::optional<std::string> address;
  std::optional<std::string> address_origin;
  std::optional<std::string> address_state;
  // Optional so that a reported length of 0 can be told from none, a difference
  // RedfishIPv6StaticAddress does not keep.
  std::optional<uint32_t> prefix_length;

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishIPv6Address::address, "address,omitempty", "address,omitempty"),
        Field(&RedfishIPv6Address::address_origin, "addressOrigin,omitempty",
              "addressOrigin,omitempty"),
        Field(&RedfishIPv6Address::address_state, "addressState,omitempty",
              "addressState,omitempty"),
        Field(&RedfishIPv6Address::prefix_length, "prefixLength,omitempty",
              "prefixLength,omitempty"),
    };
  }
};

// One row of the interface's `ipv6_address_policy_table`. Rows keep the order of the message, and
// nothing sorts them by precedence.
struct RedfishIPv6AddressPolicy {
  std::optional<std::string> label;
  std::optional<uint32_t> precedence;
  std::optional<std::string> prefix;

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishIPv6AddressPolicy::label, "label,omitempty", "label,omitempty"),
        Field(&RedfishIPv6AddressPolicy::precedence, "precedence,omitempty",
              "precedence,omitempty"),
        Field(&RedfishIPv6AddressPolicy::prefix, "prefix,omitempty", "prefix,omitempty"),
    };
  }
};

// The address is always written, empty or not.
struct RedfishIPv6GatewayStaticAddress {
  // A plain string, so an address missing from the message and an empty one look the same. Its key
  // carries no omitempty, which is what keeps it in the output when empty.
  std::string address;
  // Unlike the address, this may be absent: a length of 0 is written, a missing one is not.
  std::optional<uint32_t> prefix_length;

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishIPv6GatewayStaticAddress::address, "address", "address"),
        Field(&RedfishIPv6GatewayStaticAddress::prefix_length, "prefixLength,omitempty",
              "prefixLength,omitempty"),
    };
  }
};

// Plain members: an empty address and a zero prefix length are left out.
struct RedfishIPv6StaticAddress {
  std::string address;
  // The initialiser matters, since a plain integer in a default-constructed record would otherwise
  // be indeterminate. Zero also stands for "not given": with length 64 both keys are written, with
  // 0 only the address is.
  uint32_t prefix_length = 0;

  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishIPv6StaticAddress::address, "address,omitempty", "address,omitempty"),
        Field(&RedfishIPv6StaticAddress::prefix_length, "prefixLength,omitempty",
              "prefixLength,omitempty"),
    };
  }
};

// One reported network interface; it has no identifier of its own.
struct RedfishEthernetInterface {
  std::optional<bool> auto_neg;
  // Two levels of absence apply. A message without DHCPv4 data leaves this empty, while a message
  // holding an empty DHCPv4 part gives a record that is present but has every member absent.
  std::optional<RedfishEthernetInterfaceDHCPv4> dhcp_v4;
  std::optional<RedfishEthernetInterfaceDHCPv6> dhcp_v6;
  // The one scalar member here that is not optional; the empty string plays the part of absent. It
  // holds an enumeration member's full name, such as "EIT_Virtual", or decimal digits for a number
  // that has no name.
  std::string ethernet_interface_type;
  std::optional<std::string> fqdn;
  std::optional<bool> full_duplex;
  std::optional<std::string> host_name;
  // The lists are not wrapped in std::optional: an empty message list and an absent one cannot be
  // told apart once stored.
  List<RedfishIPv4Address> ipv4_addresses;
  List<RedfishIPv4Address> ipv4_static_addresses;
  List<RedfishIPv6Address> ipv6_addresses;
  List<RedfishIPv6AddressPolicy> ipv6_address_policy_table;
  std::optional<std::string> ipv6_default_gateway;
  List<RedfishIPv6StaticAddress> ipv6_static_addresses;
  List<RedfishIPv6GatewayStaticAddress> ipv6_static_default_gateways;
  std::optional<std::string> link_status;
  std::optional<std::string> mac_address;
  std::optional<uint32_t> max_ipv6_static_addresses;
  std::optional<uint32_t> mtu_size;
  List<std::string> name_servers;
  std::optional<std::string> permanent_mac_address;
  // Wider than the other numbers of this record, which are 32 bits; keep 64 bits when passing it
  // on.
  std::optional<uint64_t> speed_mbps;
  std::optional<RedfishEthernetInterfaceStatelessAddressAutoConfig> stateless_address_auto_config;
  List<std::string> static_name_servers;
  std::optional<std::string> team_mode;
  std::optional<std::string> uefi_device_path;
  std::optional<GetRedfishEthernetInterfacesResponse_VLAN> vlan;

  // Copies every field.
  void Assign(const RedfishEthernetInterface& other);

  // Nested records and lists are single entries here, and their own Fields() tables describe what
  // lies inside. Keys do not follow mechanically from the member names: `dhcp_v4` is written as
  // dhcpv4 and `ipv6_address_policy_table` as ipv6AddressPolicy_table, so copy them from here
  // rather than deriving them.
  static constexpr auto Fields() {
    return FieldList{
        Field(&RedfishEthernetInterface::auto_neg, "autoNeg,omitempty", "autoNeg,omitempty"),
        Field(&RedfishEthernetInterface::dhcp_v4, "dhcpv4,omitempty", "dhcpv4,omitempty"),
        Field(&RedfishEthernetInterface::dhcp_v6, "dhcpv6,omitempty", "dhcpv6,omitempty"),
        Field(&RedfishEthernetInterface::ethernet_interface_type, "ethernetInterfaceType,omitempty",
              "ethernetInterfaceType,omitempty"),
        Field(&RedfishEthernetInterface::fqdn, "fqdn,omitempty", "fqdn,omitempty"),
        Field(&RedfishEthernetInterface::full_duplex, "fullDuplex,omitempty",
              "fullDuplex,omitempty"),
        Field(&RedfishEthernetInterface::host_name, "hostName,omitempty", "hostName,omitempty"),
        Field(&RedfishEthernetInterface::ipv4_addresses, "ipv4Addresses,omitempty",
              "ipv4Addresses,omitempty"),
        Field(&RedfishEthernetInterface::ipv4_static_addresses, "ipv4StaticAddresses,omitempty",
              "ipv4StaticAddresses,omitempty"),
        Field(&RedfishEthernetInterface::ipv6_addresses, "ipv6Addresses,omitempty",
              "ipv6Addresses,omitempty"),
        Field(&RedfishEthernetInterface::ipv6_address_policy_table,
              "ipv6AddressPolicy_table,omitempty", "ipv6AddressPolicy_table,omitempty"),
        Field(&RedfishEthernetInterface::ipv6_default_gateway, "ipv6DefaultGateway,omitempty",
              "ipv6DefaultGateway,omitempty"),
        Field(&RedfishEthernetInterface::ipv6_static_addresses, "ipv6StaticAddresses,omitempty",
              "ipv6StaticAddresses,omitempty"),
        Field(&RedfishEthernetInterface::ipv6_static_default_gateways,
              "ipv6StaticDefaultGateways,omitempty", "ipv6StaticDefaultGateways,omitempty"),
        Field(&RedfishEthernetInterface::link_status, "linkStatus,omitempty",
              "linkStatus,omitempty"),
        Field(&RedfishEthernetInterface::mac_address, "macAddress,omitempty",
              "macAddress,omitempty"),
        Field(&RedfishEthernetInterface::max_ipv6_static_addresses,
              "maxIpv6StaticAddresses,omitempty", "maxIpv6StaticAddresses,omitempty"),
        Field(&RedfishEthernetInterface::mtu_size, "mtuSize,omitempty", "mtuSize,omitempty"),
        Field(&RedfishEthernetInterface::name_servers, "nameServers,omitempty",
              "nameServers,omitempty"),
        Field(&RedfishEthernetInterface::permanent_mac_address, "permanentMacAddress,omitempty",
              "permanentMacAddress,omitempty"),
        Field(&RedfishEthernetInterface::speed_mbps, "speedMbps,omitempty", "speedMbps,omitempty"),
        Field(&RedfishEthernetInterface::stateless_address_auto_config,
              "statelessAddressAutoConfig,omitempty", "statelessAddressAutoConfig,omitempty"),
        Field(&RedfishEthernetInterface::static_name_servers, "staticNameServers,omitempty",
              "staticNameServers,omitempty"),
        Field(&RedfishEthernetInterface::team_mode, "teamMode,omitempty", "teamMode,omitempty"),
        Field(&RedfishEthernetInterface::uefi_device_path, "uefiDevicePath,omitempty",
              "uefiDevicePath,omitempty"),
        Field(&RedfishEthernetInterface::vlan, "vlan,omitempty", "vlan,omitempty"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACE_H_
