/*
 * Copies one interface record onto another, member by member.
 */
#include "cmd/api/storage/model/redfish_ethernet_interface.h"

namespace vornal::model {

// An absent member of `other` clears the one here, so no old value survives. FromPB differs: it
// keeps an optional scalar or text that the message lacks. The assignments are written by hand, so
// a member added to the struct needs its own line here, or the target silently keeps its old
// value.
void RedfishEthernetInterface::Assign(const RedfishEthernetInterface& other) {
  auto_neg = other.auto_neg;
  dhcp_v4 = other.dhcp_v4;
  dhcp_v6 = other.dhcp_v6;
  ethernet_interface_type = other.ethernet_interface_type;
  fqdn = other.fqdn;
  full_duplex = other.full_duplex;
  host_name = other.host_name;
  ipv4_addresses = other.ipv4_addresses;
  ipv4_static_addresses = other.ipv4_static_addresses;
  ipv6_addresses = other.ipv6_addresses;
  ipv6_address_policy_table = other.ipv6_address_policy_table;
  ipv6_default_gateway = other.ipv6_default_gateway;
  ipv6_static_addresses = other.ipv6_static_addresses;
  ipv6_static_default_gateways = other.ipv6_static_default_gateways;
  link_status = other.link_status;
  mac_address = other.mac_address;
  max_ipv6_static_addresses = other.max_ipv6_static_addresses;
  mtu_size = other.mtu_size;
  name_servers = other.name_servers;
  permanent_mac_address = other.permanent_mac_address;
  speed_mbps = other.speed_mbps;
  stateless_address_auto_config = other.stateless_address_auto_config;
  static_name_servers = other.static_name_servers;
  team_mode = other.team_mode;
  uefi_device_path = other.uefi_device_path;
  vlan = other.vlan;
}

}  // namespace vornal::model
