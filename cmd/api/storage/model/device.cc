/*
 * Applies an update to a stored device by plain assignment, so an empty value in the update clears
 * the stored one. The configuration identifier is the exception.
 */
#include "cmd/api/storage/model/device.h"

namespace vornal::model {

void Device::Assign(const Device& other) {
  agent_id = other.agent_id;
  asset_tag = other.asset_tag;
  chassis_id = other.chassis_id;
  compatible_plan_ids = other.compatible_plan_ids;
  if (!other.config_id.empty()) config_id = other.config_id;
  description = other.description;
  device_type_id = other.device_type_id;
  fan_profile_id = other.fan_profile_id;
  hat_id = other.hat_id;
  // An unset state clears the stored one too.
  ident_scheme = other.ident_scheme;
  ipv4_addr_by_interface = other.ipv4_addr_by_interface;
  ipv6_addr_by_interface = other.ipv6_addr_by_interface;
  last_hostname = other.last_hostname;
  last_ip_addr = other.last_ip_addr;
  mac_addr_by_interface = other.mac_addr_by_interface;
  mac_addrs = other.mac_addrs;
  manufacturer = other.manufacturer;
  model = other.model;
  name = other.name;
  netboot_profile_id = other.netboot_profile_id;
  oem = other.oem;
  owner_group_id = other.owner_group_id;
  owner_team_id = other.owner_team_id;
  owner_user_id = other.owner_user_id;
  // An update that names no service instance clears this identifier, while the time and user of
  // the reservation stay as they were.
  reserved_by_service_instance_id = other.reserved_by_service_instance_id;
  serial_number = other.serial_number;
  tag_ids = other.tag_ids;
  tainted = other.tainted;
  uuid = other.uuid;
}

}  // namespace vornal::model
