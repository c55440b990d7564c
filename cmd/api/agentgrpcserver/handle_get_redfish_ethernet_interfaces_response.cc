/*
 * Takes an agent's report of its Redfish network interfaces, stores it as a record under the
 * device's id, and condenses it into two maps on the device, from UEFI device path to IPv4 and to
 * IPv6 address. The device is looked up first, since its id keys the record, and its address
 * fields are written last.
 */
#include <string>

#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/redfish_ethernet_interfaces_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/redfish_ethernet_interface_pb.h"
#include "cmd/api/storage/model/redfish_ethernet_interfaces.h"

namespace vornal::agentgrpcserver {

absl::Status AgentGrpcServer::handleGetRedfishEthernetInterfacesResponse(
    const std::string& agent_id,
    const agent::v1::GetRedfishEthernetInterfacesResponse* response) const {
  logger_.Trace("handleGetRedfishEthernetInterfacesResponse()");
  // An empty report ends here, so the addresses already stored stay as they are.
  if (response == nullptr || response->interfaces().empty()) return absl::OkStatus();
  if (deps_.redfish_ethernet_interfaces == nullptr) {
    return absl::InternalError("The Redfish intake is not configured");
  }
  absl::StatusOr<model::Device> device = deps_.devices.FindByAgentID(agent_id);
  if (!device.ok()) {
    logger_.Error("Failed looking up device", {{"error", device.status()}});
    return device.status();
  }

  // Both maps start afresh instead of being merged: an interface gone from the report loses its
  // entry.
  device->ipv4_addr_by_interface = model::TextMap::Present();
  device->ipv6_addr_by_interface = model::TextMap::Present();
  for (const redfish::v1::EthernetInterface& interface : response->interfaces()) {
    if (!interface.has_uefi_device_path()) continue;
    const std::string& path = interface.uefi_device_path();
    for (const redfish::v1::IPv4Address& address : interface.ipv4_addresses()) {
      if (address.has_address()) device->ipv4_addr_by_interface[path] = address.address();
    }
    for (const redfish::v1::IPv6Address& address : interface.ipv6_addresses()) {
      if (address.has_address()) device->ipv6_addr_by_interface[path] = address.address();
    }
  }

  model::RedfishEthernetInterfaces record;
  record.id = device->id;
  model::FromPB(response->interfaces(), record);
  // A failure here is only logged, so the device still gets its addresses.
  if (absl::Status stored = deps_.redfish_ethernet_interfaces->Upsert(record); !stored.ok()) {
    logger_.Error("Failed storing latest Redfish ethernet interfaces record",
                  {{"error", stored}, {"device", device->id}});
  }
  return deps_.devices.UpdateFields(*device, {"ipv4AddrByInterface", "ipv6AddrByInterface"});
}

}  // namespace vornal::agentgrpcserver
