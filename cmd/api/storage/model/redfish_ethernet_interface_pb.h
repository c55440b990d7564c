#ifndef VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACE_PB_H_
#define VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACE_PB_H_

#include "cmd/api/storage/model/redfish_ethernet_interface.h"
#include "cmd/api/storage/model/redfish_ethernet_interfaces.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/redfish/v1/ethernet_interface.pb.h"
#include "vornal/redfish/v1/ip.pb.h"

namespace vornal::model {

// Every member is copied both ways; none of these conversions can fail.

void FromPB(const redfish::v1::EthernetInterface::DHCPv4& message,
            RedfishEthernetInterfaceDHCPv4& out);
redfish::v1::EthernetInterface::DHCPv4 ToPB(const RedfishEthernetInterfaceDHCPv4& record);
void FromPB(const redfish::v1::EthernetInterface::DHCPv6& message,
            RedfishEthernetInterfaceDHCPv6& out);
redfish::v1::EthernetInterface::DHCPv6 ToPB(const RedfishEthernetInterfaceDHCPv6& record);
void FromPB(const redfish::v1::EthernetInterface::StatelessAddressAutoConfig& message,
            RedfishEthernetInterfaceStatelessAddressAutoConfig& out);
redfish::v1::EthernetInterface::StatelessAddressAutoConfig ToPB(
    const RedfishEthernetInterfaceStatelessAddressAutoConfig& record);
void FromPB(const redfish::v1::EthernetInterface::VLAN& message,
            GetRedfishEthernetInterfacesResponse_VLAN& out);
redfish::v1::EthernetInterface::VLAN ToPB(const GetRedfishEthernetInterfacesResponse_VLAN& record);
void FromPB(const redfish::v1::IPv4Address& message, RedfishIPv4Address& out);
redfish::v1::IPv4Address ToPB(const RedfishIPv4Address& record);
void FromPB(const redfish::v1::IPv6Address& message, RedfishIPv6Address& out);
redfish::v1::IPv6Address ToPB(const RedfishIPv6Address& record);
void FromPB(const redfish::v1::IPv6AddressPolicy& message, RedfishIPv6AddressPolicy& out);
redfish::v1::IPv6AddressPolicy ToPB(const RedfishIPv6AddressPolicy& record);
void FromPB(const redfish::v1::IPv6GatewayStaticAddress& message,
            RedfishIPv6GatewayStaticAddress& out);
redfish::v1::IPv6GatewayStaticAddress ToPB(const RedfishIPv6GatewayStaticAddress& record);
void FromPB(const redfish::v1::IPv6StaticAddress& message, RedfishIPv6StaticAddress& out);
redfish::v1::IPv6StaticAddress ToPB(const RedfishIPv6StaticAddress& record);

// The interface type is stored as the whole member name ("EIT_Virtual"), a number the
// enumeration lacks as its decimal digits; outward an empty or unknown name gives
// EIT_Physical. Sub-records and lists become fresh copies; an empty message list leaves the
// record's list absent.
void FromPB(const redfish::v1::EthernetInterface& message, RedfishEthernetInterface& out);
redfish::v1::EthernetInterface ToPB(const RedfishEthernetInterface& record);

// One interface per message, in order; no messages leave the list absent. The identifier
// and update time are not touched.
void FromPB(const google::protobuf::RepeatedPtrField<redfish::v1::EthernetInterface>& messages,
            RedfishEthernetInterfaces& out);
google::protobuf::RepeatedPtrField<redfish::v1::EthernetInterface> ToPB(
    const RedfishEthernetInterfaces& record);

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_REDFISH_ETHERNET_INTERFACE_PB_H_
