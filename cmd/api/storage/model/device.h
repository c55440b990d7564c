#ifndef VORNAL_CMD_API_STORAGE_MODEL_DEVICE_H_
#define VORNAL_CMD_API_STORAGE_MODEL_DEVICE_H_

#include <optional>
#include <string>
#include <tuple>

#include "cmd/api/storage/model/field.h"

namespace vornal::model {

// A managed machine with its on-site agent, held in a chassis and reservable for service
// instances.
struct Device {
  std::string id;
  // Identifier of the device's agent, given at the agent's first start-up.
  std::string agent_id;
  // Worked out by the user service when it answers; never stored.
  List<std::string> ancestor_chassis_ids;
  List<std::string> ancestor_facility_ids;
  std::string asset_tag;
  std::string chassis_id;
  List<std::string> compatible_plan_ids;
  // The current desired configuration, set by the agent gateway; never in JSON.
  std::string config_id;
  // Debian architecture name from the agent's report.
  std::string deb_host_arch;
  std::string description;
  std::string device_type_id;
  std::string fan_profile_id;
  std::string hat_id;
  // Desired indicator LED state: a Redfish IndicatorLED member without "ILED_".
  std::optional<std::string> ident_scheme;
  TextMap ipv4_addr_by_interface;
  TextMap ipv6_addr_by_interface;
  std::string last_hostname;
  std::string last_ip_addr;
  TextMap mac_addr_by_interface;
  // Unique across devices; finds a starting agent's device.
  List<std::string> mac_addrs;
  std::string manufacturer;
  std::string model;
  std::string name;
  std::string netboot_profile_id;
  FreeFormMap oem;
  std::string owner_group_id;
  std::string owner_team_id;
  std::string owner_user_id;
  std::string serial_number;
  List<std::string> tag_ids;
  // A tainted device is never reserved for a service instance.
  bool tainted = false;
  std::string uuid;
  Time created_at;
  std::string created_by_user_id;
  std::optional<Time> deleted_at;
  std::string deleted_by_user_id;
  std::optional<Time> reserved_at;
  std::string reserved_by_service_instance_id;
  std::string reserved_by_user_id;
  Time updated_at;
  std::string updated_by_user_id;

  // Copies what an update may change, the reserving service instance included, and the
  // configuration only when `other` names one. Never the identifier, the ancestor lists,
  // the Debian architecture, the reservation time and user, or an audit field.
  void Assign(const Device& other);

  static constexpr auto Fields() {
    return FieldList{
        Field(&Device::id, "id,omitempty", "_id,omitempty"),
        Field(&Device::agent_id, "agent,omitempty", "agent,omitempty"),
        Field(&Device::ancestor_chassis_ids, "ancestorChasses,omitempty", "-"),
        Field(&Device::ancestor_facility_ids, "ancestorFacilities,omitempty", "-"),
        Field(&Device::asset_tag, "assetTag,omitempty", "assetTag,omitempty"),
        Field(&Device::chassis_id, "chassis,omitempty", "chassis,omitempty", "belongsTo=chassis"),
        Field(&Device::compatible_plan_ids, "compatiblePlans,omitempty",
              "compatiblePlans,omitempty", "hasMany=plan"),
        Field(&Device::config_id, "-", "config,omitempty", "belongsTo=config"),
        Field(&Device::deb_host_arch, "debHostArch", "debHostArch"),
        Field(&Device::description, "description,omitempty", "description,omitempty"),
        Field(&Device::device_type_id, "deviceType,omitempty", "deviceType,omitempty",
              "belongsTo=deviceType"),
        Field(&Device::fan_profile_id, "fanProfile,omitempty", "fanProfile,omitempty",
              "belongsTo=fanProfile"),
        Field(&Device::hat_id, "hat,omitempty", "hat,omitempty", "belongsTo=hat"),
        Field(&Device::ident_scheme, "identScheme,omitempty", "identScheme,omitempty"),
        Field(&Device::ipv4_addr_by_interface, "ipv4AddrByInterface,omitempty",
              "ipv4AddrByInterface,omitempty"),
        Field(&Device::ipv6_addr_by_interface, "ipv6AddrByInterface,omitempty",
              "ipv6AddrByInterface,omitempty"),
        Field(&Device::last_hostname, "lastHostname", "lastHostname"),
        Field(&Device::last_ip_addr, "lastIpAddr", "lastIpAddr"),
        Field(&Device::mac_addr_by_interface, "macAddrByInterface,omitempty",
              "macAddrByInterface,omitempty"),
        Field(&Device::mac_addrs, "macAddrs,omitempty", "macAddrs,omitempty"),
        Field(&Device::manufacturer, "manufacturer,omitempty", "manufacturer,omitempty"),
        Field(&Device::model, "model,omitempty", "model,omitempty"),
        Field(&Device::name, "name,omitempty", "name,omitempty"),
        Field(&Device::netboot_profile_id, "netbootProfile,omitempty", "netbootProfile,omitempty",
              "belongsTo=netbootProfile"),
        Field(&Device::oem, "oem,omitempty", "oem,omitempty"),
        Field(&Device::owner_group_id, "ownerGroup,omitempty", "ownerGroup,omitempty",
              "belongsTo=group"),
        Field(&Device::owner_team_id, "ownerTeam,omitempty", "ownerTeam,omitempty",
              "belongsTo=team"),
        Field(&Device::owner_user_id, "ownerUser,omitempty", "ownerUser,omitempty",
              "belongsTo=user"),
        Field(&Device::serial_number, "serialNumber,omitempty", "serialNumber,omitempty"),
        Field(&Device::tag_ids, "tags,omitempty", "tags,omitempty", "hasMany=tag"),
        Field(&Device::tainted, "tainted,omitempty", "tainted,omitempty"),
        Field(&Device::uuid, "uuid,omitempty", "uuid,omitempty"),
        Field(&Device::created_at, "createdAt", "createdAt"),
        Field(&Device::created_by_user_id, "createdBy", "createdBy"),
        Field(&Device::deleted_at, "-", "deletedAt,omitempty"),
        Field(&Device::deleted_by_user_id, "-", "deletedBy,omitempty"),
        Field(&Device::reserved_at, "reservedAt,omitempty", "reservedAt,omitempty"),
        Field(&Device::reserved_by_service_instance_id, "reservedByServiceInstance,omitempty",
              "reservedByServiceInstance,omitempty"),
        Field(&Device::reserved_by_user_id, "reservedBy,omitempty", "reservedBy,omitempty"),
        Field(&Device::updated_at, "updatedAt", "updatedAt"),
        Field(&Device::updated_by_user_id, "updatedBy", "updatedBy"),
    };
  }
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_DEVICE_H_
