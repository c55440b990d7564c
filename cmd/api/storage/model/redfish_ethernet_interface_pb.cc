/*
 * Converts network interface records to and from their protobuf messages, with one FromPB and one
 * ToPB overload per record type. The interface overloads drive the rest: they call the overload of
 * each sub-record and run lists through ListFromPB, and the collection overloads at the end do the
 * same for whole interfaces. FromPB writes into a record the caller owns and, for optional scalars
 * and texts, touches only what the message carries, so a result that mirrors the message needs a
 * fresh record. ToPB starts from an empty message and sets only the optionals that are present,
 * which keeps absent apart from false, zero and empty.
 */
#include "cmd/api/storage/model/redfish_ethernet_interface_pb.h"

#include <string>

#include "cmd/api/storage/model/pb_common.h"
#include "internal/generated/stored_enum_name.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::model {
namespace {

// A list of fresh records from a repeated message field: absent when empty.
template <typename Record, typename Message>
List<Record> ListFromPB(const google::protobuf::RepeatedPtrField<Message>& messages) {
  // Callers assign the result over their old list, so converting into the same record twice
  // replaces the entries instead of appending to them.
  List<Record> out;
  // emplace_back() adds a default record and FromPB fills it in place. Because the record is new,
  // a field the message lacks ends up absent instead of keeping an older value. The call is
  // resolved by the Message and Record types, so each new pair needs its own FromPB overload.
  for (const Message& message : messages) FromPB(message, out.emplace_back());
  return out;
}

}  // namespace

void FromPB(const redfish::v1::EthernetInterface::DHCPv4& message,
            RedfishEthernetInterfaceDHCPv4& out) {
  // The has_ check separates "not reported" from "reported as false". With dhcp_enabled set to
  // false the record gets false; with the field unset the record keeps whatever it held before.
  if (message.has_dhcp_enabled()) out.dhcp_enabled = message.dhcp_enabled();
  if (message.has_fallback_address()) out.fallback_address = message.fallback_address();
  if (message.has_use_dns_servers()) out.use_dns_servers = message.use_dns_servers();
  if (message.has_use_domain_name()) out.use_domain_name = message.use_domain_name();
  if (message.has_use_gateway()) out.use_gateway = message.use_gateway();
  if (message.has_use_ntp_servers()) out.use_ntp_servers = message.use_ntp_servers();
  if (message.has_use_static_routes()) out.use_static_routes = message.use_static_routes();
}

redfish::v1::EthernetInterface::DHCPv4 ToPB(const RedfishEthernetInterfaceDHCPv4& record) {
  redfish::v1::EthernetInterface::DHCPv4 message;
  // The condition tests presence, not the value. A record holding false enters the branch and
  // sends an explicit false; only an absent flag leaves the field unset.
  if (record.dhcp_enabled) message.set_dhcp_enabled(*record.dhcp_enabled);
  if (record.fallback_address) message.set_fallback_address(*record.fallback_address);
  if (record.use_dns_servers) message.set_use_dns_servers(*record.use_dns_servers);
  if (record.use_domain_name) message.set_use_domain_name(*record.use_domain_name);
  if (record.use_gateway) message.set_use_gateway(*record.use_gateway);
  if (record.use_ntp_servers) message.set_use_ntp_servers(*record.use_ntp_servers);
  if (record.use_static_routes) message.set_use_static_routes(*record.use_static_routes);
  return message;
}

void FromPB(const redfish::v1::EthernetInterface::DHCPv6& message,
            RedfishEthernetInterfaceDHCPv6& out) {
  // The mode is taken as text without checking it against known values, so an unfamiliar mode
  // survives the round trip.
  if (message.has_operating_mode()) out.operating_mode = message.operating_mode();
  if (message.has_use_dns_servers()) out.use_dns_servers = message.use_dns_servers();
  if (message.has_use_domain_name()) out.use_domain_name = message.use_domain_name();
  if (message.has_use_ntp_servers()) out.use_ntp_servers = message.use_ntp_servers();
  if (message.has_use_rapid_commit()) out.use_rapid_commit = message.use_rapid_commit();
}

redfish::v1::EthernetInterface::DHCPv6 ToPB(const RedfishEthernetInterfaceDHCPv6& record) {
  redfish::v1::EthernetInterface::DHCPv6 message;
  if (record.operating_mode) message.set_operating_mode(*record.operating_mode);
  if (record.use_dns_servers) message.set_use_dns_servers(*record.use_dns_servers);
  if (record.use_domain_name) message.set_use_domain_name(*record.use_domain_name);
  if (record.use_ntp_servers) message.set_use_ntp_servers(*record.use_ntp_servers);
  if (record.use_rapid_commit) message.set_use_rapid_commit(*record.use_rapid_commit);
  return message;
}

void FromPB(const redfish::v1::EthernetInterface::StatelessAddressAutoConfig& message,
            RedfishEthernetInterfaceStatelessAddressAutoConfig& out) {
  // The two flags are handled independently: a message that carries only the IPv4 one leaves the
  // IPv6 one in the record untouched.
  if (message.has_ipv4_auto_config_enabled()) {
    out.ipv4_auto_config_enabled = message.ipv4_auto_config_enabled();
  }
  if (message.has_ipv6_auto_config_enabled()) {
    out.ipv6_auto_config_enabled = message.ipv6_auto_config_enabled();
  }
}

redfish::v1::EthernetInterface::StatelessAddressAutoConfig ToPB(
    const RedfishEthernetInterfaceStatelessAddressAutoConfig& record) {
  redfish::v1::EthernetInterface::StatelessAddressAutoConfig message;
  // Dropping the dereference inside would still compile, because the setter's argument would need
  // only a change of form; the value itself must come from `*`, as presence alone would turn false
  // into true.
  if (record.ipv4_auto_config_enabled) {
    message.set_ipv4_auto_config_enabled(*record.ipv4_auto_config_enabled);
  }
  if (record.ipv6_auto_config_enabled) {
    message.set_ipv6_auto_config_enabled(*record.ipv6_auto_config_enabled);
  }
  return message;
}

void FromPB(const redfish::v1::EthernetInterface::VLAN& message,
            GetRedfishEthernetInterfacesResponse_VLAN& out) {
  if (message.has_tagged()) out.tagged = message.tagged();
  if (message.has_vlan_enable()) out.vlan_enable = message.vlan_enable();
  // Id 0 and priority 0 are stored as present zeros, since presence is asked of the message and
  // not read from the number.
  if (message.has_vlan_id()) out.vlan_id = message.vlan_id();
  if (message.has_vlan_priority()) out.vlan_priority = message.vlan_priority();
}

redfish::v1::EthernetInterface::VLAN ToPB(const GetRedfishEthernetInterfacesResponse_VLAN& record) {
  redfish::v1::EthernetInterface::VLAN message;
  if (record.tagged) message.set_tagged(*record.tagged);
  if (record.vlan_enable) message.set_vlan_enable(*record.vlan_enable);
  // A present 0 is sent as 0, so the receiver can still tell it from an interface that reported no
  // id.
  if (record.vlan_id) message.set_vlan_id(*record.vlan_id);
  if (record.vlan_priority) message.set_vlan_priority(*record.vlan_priority);
  return message;
}

void FromPB(const redfish::v1::IPv4Address& message, RedfishIPv4Address& out) {
  if (message.has_address()) out.address = message.address();
  if (message.has_address_origin()) out.address_origin = message.address_origin();
  if (message.has_gateway()) out.gateway = message.gateway();
  if (message.has_subnet_mask()) out.subnet_mask = message.subnet_mask();
}

redfish::v1::IPv4Address ToPB(const RedfishIPv4Address& record) {
  redfish::v1::IPv4Address message;
  // An empty text that is present is set too, and so stays distinct from an absent one on the
  // other side.
  if (record.address) message.set_address(*record.address);
  if (record.address_origin) message.set_address_origin(*record.address_origin);
  if (record.gateway) message.set_gateway(*record.gateway);
  if (record.subnet_mask) message.set_subnet_mask(*record.subnet_mask);
  return message;
}

void FromPB(const redfish::v1::IPv6Address& message, RedfishIPv6Address& out) {
  if (message.has_address()) out.address = message.address();
  if (message.has_address_origin()) out.address_origin = message.address_origin();
  if (message.has_address_state()) out.address_state = message.address_state();
  // Length 0 is meaningful in IPv6, as in the default route ::/0, so it is stored when reported
  // rather than treated as missing.
  if (message.has_prefix_length()) out.prefix_length = message.prefix_length();
}

redfish::v1::IPv6Address ToPB(const RedfishIPv6Address& record) {
  redfish::v1::IPv6Address message;
  if (record.address) message.set_address(*record.address);
  if (record.address_origin) message.set_address_origin(*record.address_origin);
  if (record.address_state) message.set_address_state(*record.address_state);
  if (record.prefix_length) message.set_prefix_length(*record.prefix_length);
  return message;
}

void FromPB(const redfish::v1::IPv6AddressPolicy& message, RedfishIPv6AddressPolicy& out) {
  if (message.has_label()) out.label = message.label();
  // Label, precedence and prefix are each optional on their own, so a row may arrive with any of
  // them missing and is still kept.
  if (message.has_precedence()) out.precedence = message.precedence();
  if (message.has_prefix()) out.prefix = message.prefix();
}

redfish::v1::IPv6AddressPolicy ToPB(const RedfishIPv6AddressPolicy& record) {
  redfish::v1::IPv6AddressPolicy message;
  if (record.label) message.set_label(*record.label);
  if (record.precedence) message.set_precedence(*record.precedence);
  if (record.prefix) message.set_prefix(*record.prefix);
  return message;
}

void FromPB(const redfish::v1::IPv6GatewayStaticAddress& message,
            RedfishIPv6GatewayStaticAddress& out) {
  // Copied without a has_ check: an unset address reads as the protobuf default and overwrites the
  // old one, in contrast to the prefix length on the next line, which keeps its old value when the
  // message has none.
  out.address = message.address();
  if (message.has_prefix_length()) out.prefix_length = message.prefix_length();
}

redfish::v1::IPv6GatewayStaticAddress ToPB(const RedfishIPv6GatewayStaticAddress& record) {
  redfish::v1::IPv6GatewayStaticAddress message;
  // Set even when empty, matching the record, where the address is not optional.
  message.set_address(record.address);
  if (record.prefix_length) message.set_prefix_length(*record.prefix_length);
  return message;
}

void FromPB(const redfish::v1::IPv6StaticAddress& message, RedfishIPv6StaticAddress& out) {
  // Both members are overwritten every time, so nothing of an earlier conversion remains, even in
  // a reused record. The price is that an unset prefix length and an explicit 0 become the same.
  out.address = message.address();
  out.prefix_length = message.prefix_length();
}

redfish::v1::IPv6StaticAddress ToPB(const RedfishIPv6StaticAddress& record) {
  redfish::v1::IPv6StaticAddress message;
  message.set_address(record.address);
  // Set unconditionally; the record cannot say whether its 0 was reported, so 0 is passed on as it
  // is.
  message.set_prefix_length(record.prefix_length);
  return message;
}

void FromPB(const redfish::v1::EthernetInterface& message, RedfishEthernetInterface& out) {
  // Plain optionals are merged, not replaced. If the record holds mtu_size 1500 and the message
  // has no MTU, 1500 remains after the call. The sub-records, lists and interface type below are
  // replaced instead.
  if (message.has_auto_neg()) out.auto_neg = message.auto_neg();
  // emplace() would discard an old value by itself; the reset is for a message without this part,
  // which would otherwise leave the earlier sub-record standing. It also ensures that the nested
  // FromPB fills an empty record, so no old flags mix with new ones.
  out.dhcp_v4.reset();
  if (message.has_dhcp_v4()) FromPB(message.dhcp_v4(), out.dhcp_v4.emplace());
  out.dhcp_v6.reset();
  if (message.has_dhcp_v6()) FromPB(message.dhcp_v6(), out.dhcp_v6.emplace());
  // The one enumeration stored with its prefix; a number without a member keeps its digits.
  out.ethernet_interface_type.clear();
  // Without this check an unset field would be stored under the name of the enumeration's default;
  // with it the text stays empty.
  if (message.has_ethernet_interface_type()) {
    out.ethernet_interface_type = generated::StoredFullEnumName(
        *redfish::v1::EthernetInterfaceType_descriptor(), message.ethernet_interface_type());
    // An empty result means that the enumeration has no member for this number. A 99 without a
    // name is then stored as "99", so the reported number is not lost.
    if (out.ethernet_interface_type.empty()) {
      out.ethernet_interface_type = std::to_string(message.ethernet_interface_type());
    }
  }
  if (message.has_fqdn()) out.fqdn = message.fqdn();
  if (message.has_full_duplex()) out.full_duplex = message.full_duplex();
  if (message.has_host_name()) out.host_name = message.host_name();
  // Record must be named explicitly, since it appears only in the return type and cannot be
  // deduced from the argument.
  out.ipv4_addresses = ListFromPB<RedfishIPv4Address>(message.ipv4_addresses());
  out.ipv4_static_addresses = ListFromPB<RedfishIPv4Address>(message.ipv4_static_addresses());
  out.ipv6_addresses = ListFromPB<RedfishIPv6Address>(message.ipv6_addresses());
  out.ipv6_address_policy_table =
      ListFromPB<RedfishIPv6AddressPolicy>(message.ipv6_address_policy_table());
  if (message.has_ipv6_default_gateway()) out.ipv6_default_gateway = message.ipv6_default_gateway();
  out.ipv6_static_addresses = ListFromPB<RedfishIPv6StaticAddress>(message.ipv6_static_addresses());
  out.ipv6_static_default_gateways =
      ListFromPB<RedfishIPv6GatewayStaticAddress>(message.ipv6_static_default_gateways());
  if (message.has_link_status()) out.link_status = message.link_status();
  if (message.has_mac_address()) out.mac_address = message.mac_address();
  if (message.has_max_ipv6_static_addresses()) {
    out.max_ipv6_static_addresses = message.max_ipv6_static_addresses();
  }
  if (message.has_mtu_size()) out.mtu_size = message.mtu_size();
  // Strings need no record conversion. With no template argument given, the template above does
  // not apply and another ListFromPB overload takes the list.
  out.name_servers = ListFromPB(message.name_servers());
  if (message.has_permanent_mac_address()) {
    out.permanent_mac_address = message.permanent_mac_address();
  }
  if (message.has_speed_mbps()) out.speed_mbps = message.speed_mbps();
  // Same order as for the DHCP parts: clear first, then fill only if the message has the part.
  out.stateless_address_auto_config.reset();
  if (message.has_stateless_address_auto_config()) {
    FromPB(message.stateless_address_auto_config(), out.stateless_address_auto_config.emplace());
  }
  out.static_name_servers = ListFromPB(message.static_name_servers());
  if (message.has_team_mode()) out.team_mode = message.team_mode();
  if (message.has_uefi_device_path()) out.uefi_device_path = message.uefi_device_path();
  // An interface that no longer reports a VLAN loses its old VLAN record here.
  out.vlan.reset();
  if (message.has_vlan()) FromPB(message.vlan(), out.vlan.emplace());
}

redfish::v1::EthernetInterface ToPB(const RedfishEthernetInterface& record) {
  redfish::v1::EthernetInterface message;
  if (record.auto_neg) message.set_auto_neg(*record.auto_neg);
  // The guard is needed because mutable_dhcp_v4() creates the part just by being called; without
  // it the receiver would see an empty DHCPv4 part instead of none.
  if (record.dhcp_v4) *message.mutable_dhcp_v4() = ToPB(*record.dhcp_v4);
  if (record.dhcp_v6) *message.mutable_dhcp_v6() = ToPB(*record.dhcp_v6);
  // Set without a condition, unlike the optionals around it. An empty type is sent as
  // EIT_Physical, so an interface stored without a type comes back from a round trip with
  // "EIT_Physical".
  message.set_ethernet_interface_type(
      generated::EnumFromStoredFullName<redfish::v1::EthernetInterfaceType>(
          record.ethernet_interface_type));
  if (record.fqdn) message.set_fqdn(*record.fqdn);
  if (record.full_duplex) message.set_full_duplex(*record.full_duplex);
  if (record.host_name) message.set_host_name(*record.host_name);
  // add_ appends an empty element and the assignment fills it, so the order of the record is kept.
  // An absent list has nothing to walk and leaves the field empty.
  for (const auto& element : record.ipv4_addresses) *message.add_ipv4_addresses() = ToPB(element);
  for (const auto& element : record.ipv4_static_addresses)
    *message.add_ipv4_static_addresses() = ToPB(element);
  for (const auto& element : record.ipv6_addresses) *message.add_ipv6_addresses() = ToPB(element);
  for (const auto& element : record.ipv6_address_policy_table)
    *message.add_ipv6_address_policy_table() = ToPB(element);
  if (record.ipv6_default_gateway) message.set_ipv6_default_gateway(*record.ipv6_default_gateway);
  for (const auto& element : record.ipv6_static_addresses)
    *message.add_ipv6_static_addresses() = ToPB(element);
  for (const auto& element : record.ipv6_static_default_gateways)
    *message.add_ipv6_static_default_gateways() = ToPB(element);
  if (record.link_status) message.set_link_status(*record.link_status);
  if (record.mac_address) message.set_mac_address(*record.mac_address);
  if (record.max_ipv6_static_addresses) {
    message.set_max_ipv6_static_addresses(*record.max_ipv6_static_addresses);
  }
  if (record.mtu_size) message.set_mtu_size(*record.mtu_size);
  // Appends the whole range at once, in order; the message was created empty above, so the result
  // holds exactly the record's entries.
  message.mutable_name_servers()->Add(record.name_servers.begin(), record.name_servers.end());
  if (record.permanent_mac_address) {
    message.set_permanent_mac_address(*record.permanent_mac_address);
  }
  if (record.speed_mbps) message.set_speed_mbps(*record.speed_mbps);
  // Guarded for the same reason as the DHCP parts: touching the mutable accessor alone would mark
  // the part as present.
  if (record.stateless_address_auto_config) {
    *message.mutable_stateless_address_auto_config() = ToPB(*record.stateless_address_auto_config);
  }
  message.mutable_static_name_servers()->Add(record.static_name_servers.begin(),
                                             record.static_name_servers.end());
  if (record.team_mode) message.set_team_mode(*record.team_mode);
  if (record.uefi_device_path) message.set_uefi_device_path(*record.uefi_device_path);
  if (record.vlan) *message.mutable_vlan() = ToPB(*record.vlan);
  return message;
}

void FromPB(const google::protobuf::RepeatedPtrField<redfish::v1::EthernetInterface>& messages,
            RedfishEthernetInterfaces& out) {
  // Replaces the whole list. Old and new interfaces are not matched up, so the merging of plain
  // optionals described for a single interface does not occur here: each one is converted into a
  // new record.
  out.interfaces = ListFromPB<RedfishEthernetInterface>(messages);
}

google::protobuf::RepeatedPtrField<redfish::v1::EthernetInterface> ToPB(
    const RedfishEthernetInterfaces& record) {
  google::protobuf::RepeatedPtrField<redfish::v1::EthernetInterface> messages;
  // An interface with no data still yields a message, so the number and positions of the entries
  // match the record.
  for (const RedfishEthernetInterface& interface : record.interfaces)
    *messages.Add() = ToPB(interface);
  return messages;
}

}  // namespace vornal::model
