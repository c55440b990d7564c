/*
 * Converts devices between their record and their protobuf message, singly and as lists. Both
 * directions can fail only on the free-form OEM data, which travels as JSON text inside the
 * message. The list conversions call the single ones and treat a failure differently: reading
 * keeps the partly filled device, writing gives up the whole list. The configuration identifier
 * takes part in neither direction.
 */
#include "cmd/api/storage/model/device_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "internal/generated/stored_enum_name.h"
#include "pkg/log/log.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::model {

// Assigns straight into the caller's record, so after an error the members set before the OEM step
// hold the new values. Moving a line across that step changes what a failed conversion leaves
// behind.
absl::Status FromPB(const user::v1::Device& message, Device& device) {
  device.id = message.id();
  // One way only: ToPB does not write the ancestor lists, so a round trip empties them.
  device.ancestor_chassis_ids = ListFromPB(message.ancestor_chassis_ids());
  device.ancestor_facility_ids = ListFromPB(message.ancestor_facility_ids());
  device.agent_id = message.agent_id();
  device.asset_tag = message.asset_tag();
  device.chassis_id = message.chassis_id();
  device.compatible_plan_ids = ListFromPB(message.compatible_plan_ids());
  device.deb_host_arch = message.deb_host_arch();
  device.description = message.description();
  device.device_type_id = message.device_type_id();
  device.fan_profile_id = message.fan_profile_id();
  device.hat_id = message.hat_id();
  device.ipv4_addr_by_interface = MapFromPB(message.ipv4_addr_by_interface());
  device.ipv6_addr_by_interface = MapFromPB(message.ipv6_addr_by_interface());
  device.last_hostname = message.last_hostname();
  device.last_ip_addr = message.last_ip_addr();
  device.mac_addr_by_interface = MapFromPB(message.mac_addr_by_interface());
  device.mac_addrs = ListFromPB(message.mac_addrs());
  device.manufacturer = message.manufacturer();
  device.model = message.model();
  device.name = message.name();
  device.netboot_profile_id = message.netboot_profile_id();
  device.serial_number = message.serial_number();
  device.tag_ids = ListFromPB(message.tag_ids());
  // An absent flag reads as not tainted.
  device.tainted = BoolOrFalse(message.has_tainted(), message.tainted());
  device.uuid = message.uuid();
  // Cleared first, so that a message without an indicator, or with an undefined number, removes an
  // earlier state. ILED_Lit is kept as the name Lit; the number 9 has no name and leaves the state
  // unset.
  device.ident_scheme.reset();
  if (message.has_indicator_led()) {
    // A number the enumeration lacks has no name: no indicator state, as when absent.
    std::string name =
        generated::StoredEnumName(*redfish::v1::IndicatorLED_descriptor(), message.indicator_led());
    if (!name.empty()) device.ident_scheme = std::move(name);
  }
  // Empty text skips the step and leaves device.oem as the caller passed it; a new record
  // therefore stays without OEM data.
  if (!message.oem_json().empty()) {
    if (absl::Status status = FreeFormMapFromJson(message.oem_json(), device.oem); !status.ok()) {
      // DevicesFromPB drops the returned status, so for a list this log entry is the only trace of
      // the failure.
      log::Error("Failed parsing OEM data", {{"error", status}});
      return status;
    }
  }
  OwnerFromPB(message, device.owner_group_id, device.owner_team_id, device.owner_user_id);
  // Creation and update times are plain values and fall back to the zero time when absent.
  // Deletion and reservation times are optional and stay unset, which keeps a device that was
  // never deleted apart from one deleted at the zero time.
  device.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  device.created_by_user_id = message.created_by_user_id();
  device.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  device.deleted_by_user_id = message.deleted_by_user_id();
  device.reserved_at = TimeOrNil(message.has_reserved_at(), message.reserved_at());
  device.reserved_by_service_instance_id = message.reserved_by_service_instance_id();
  device.reserved_by_user_id = message.reserved_by_user_id();
  device.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  device.updated_by_user_id = message.updated_by_user_id();
  return absl::OkStatus();
}

// Starts from an empty message and sets a string only when it holds something. An unset string
// reads back as empty, so FromPB restores the same record.
absl::StatusOr<user::v1::Device> ToPB(const Device& device) {
  user::v1::Device message;
  if (!device.id.empty()) message.set_id(device.id);
  if (!device.agent_id.empty()) message.set_agent_id(device.agent_id);
  if (!device.asset_tag.empty()) message.set_asset_tag(device.asset_tag);
  if (!device.chassis_id.empty()) message.set_chassis_id(device.chassis_id);
  message.mutable_compatible_plan_ids()->Add(device.compatible_plan_ids.begin(),
                                             device.compatible_plan_ids.end());
  if (!device.deb_host_arch.empty()) message.set_deb_host_arch(device.deb_host_arch);
  if (!device.description.empty()) message.set_description(device.description);
  if (!device.device_type_id.empty()) message.set_device_type_id(device.device_type_id);
  if (!device.fan_profile_id.empty()) message.set_fan_profile_id(device.fan_profile_id);
  if (!device.hat_id.empty()) message.set_hat_id(device.hat_id);
  MapToPB(device.ipv4_addr_by_interface, *message.mutable_ipv4_addr_by_interface());
  MapToPB(device.ipv6_addr_by_interface, *message.mutable_ipv6_addr_by_interface());
  if (!device.last_hostname.empty()) message.set_last_hostname(device.last_hostname);
  if (!device.last_ip_addr.empty()) message.set_last_ip_addr(device.last_ip_addr);
  MapToPB(device.mac_addr_by_interface, *message.mutable_mac_addr_by_interface());
  message.mutable_mac_addrs()->Add(device.mac_addrs.begin(), device.mac_addrs.end());
  if (!device.manufacturer.empty()) message.set_manufacturer(device.manufacturer);
  if (!device.model.empty()) message.set_model(device.model);
  if (!device.name.empty()) message.set_name(device.name);
  if (!device.netboot_profile_id.empty()) message.set_netboot_profile_id(device.netboot_profile_id);
  // For a device without an owner this still sets the one-of, to an empty user identifier. FromPB
  // turns that back into three empty owner identifiers.
  OwnerToPB(device.owner_group_id, device.owner_team_id, device.owner_user_id, true, message);
  if (!device.serial_number.empty()) message.set_serial_number(device.serial_number);
  // Set without a condition, so a receiver sees an explicit false and not an absent flag.
  message.set_tainted(device.tainted);
  if (!device.uuid.empty()) message.set_uuid(device.uuid);
  // Presence matters apart from the value: member 0 is a real state, so an unset scheme must leave
  // the field unset instead of sending 0.
  if (device.ident_scheme) {
    // A present but empty or unknown name gives member 0.
    message.set_indicator_led(
        generated::EnumFromStoredName<redfish::v1::IndicatorLED>(*device.ident_scheme));
  }
  // Encoding fails on values that JSON cannot hold, such as NaN. The half-built message is then
  // dropped and the caller gets only the error.
  if (!device.oem.empty()) {
    absl::StatusOr<std::string> oem = FreeFormMapToJson(device.oem);
    if (!oem.ok()) return oem.status();
    message.set_oem_json(*std::move(oem));
  }
  message.mutable_tag_ids()->Add(device.tag_ids.begin(), device.tag_ids.end());
  *message.mutable_created_at() = TimestampPB(device.created_at);
  if (!device.created_by_user_id.empty()) message.set_created_by_user_id(device.created_by_user_id);
  // Optional times are sent only when held, whereas creation and update times are sent even when
  // zero.
  if (device.deleted_at) *message.mutable_deleted_at() = TimestampPB(*device.deleted_at);
  if (!device.deleted_by_user_id.empty()) message.set_deleted_by_user_id(device.deleted_by_user_id);
  if (device.reserved_at) *message.mutable_reserved_at() = TimestampPB(*device.reserved_at);
  if (!device.reserved_by_service_instance_id.empty()) {
    message.set_reserved_by_service_instance_id(device.reserved_by_service_instance_id);
  }
  if (!device.reserved_by_user_id.empty()) {
    message.set_reserved_by_user_id(device.reserved_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(device.updated_at);
  if (!device.updated_by_user_id.empty()) message.set_updated_by_user_id(device.updated_by_user_id);
  return message;
}

std::vector<Device> DevicesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Device>& messages) {
  // Sized up front with default records, so that element i belongs to message i whether or not its
  // conversion succeeds, and each conversion starts from an empty device.
  std::vector<Device> devices(messages.size());
  for (int i = 0; i < messages.size(); ++i) {
    // A failing element is listed as far as it was filled.
    FromPB(messages[i], devices[i]).IgnoreError();
  }
  return devices;
}

absl::StatusOr<google::protobuf::RepeatedPtrField<user::v1::Device>> DevicesToPB(
    const std::vector<Device>& devices) {
  google::protobuf::RepeatedPtrField<user::v1::Device> messages;
  // The cast is needed because protobuf's repeated fields count in int.
  messages.Reserve(static_cast<int>(devices.size()));
  for (const Device& device : devices) {
    absl::StatusOr<user::v1::Device> message = ToPB(device);
    // Messages converted so far are discarded: one device with bad OEM data means no list at all.
    if (!message.ok()) return message.status();
    *messages.Add() = *std::move(message);
  }
  return messages;
}

}  // namespace vornal::model
