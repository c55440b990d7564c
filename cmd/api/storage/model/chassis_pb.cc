/*
 * Converts chassis between the record and the user service's message. Single conversions return a
 * status because the oem map crosses as JSON text, which may fail to parse or to encode; the list
 * conversion drops that status. Redfish enums are kept as short names in the record and as numbers
 * in the message, translated through the enum descriptors. Optional members map to field presence,
 * so an unset value stays distinct from zero or false.
 */
#include "cmd/api/storage/model/chassis_pb.h"

#include "cmd/api/storage/model/pb_common.h"
#include "internal/generated/stored_enum_name.h"
#include "vornal/redfish/v1/enums.pb.h"

namespace vornal::model {
namespace {

using generated::EnumFromStoredName;
using generated::StoredEnumName;

}  // namespace

// REQUIRES: a freshly made `chassis`. Texts and lists are always overwritten, but an optional
// member is touched only when the message has the field. With an old depth of 800 and a message
// without depth_mm, the depth would stay 800 while an unsent manufacturer becomes empty.
absl::Status FromPB(const user::v1::Chassis& message, Chassis& chassis) {
  chassis.id = message.id();
  chassis.ancestor_chassis_ids = ListFromPB(message.ancestor_chassis_ids());
  chassis.ancestor_facility_ids = ListFromPB(message.ancestor_facility_ids());
  chassis.asset_tag = message.asset_tag();
  chassis.chassis_type_id = message.chassis_type_id();
  chassis.child_chassis_ids = ListFromPB(message.child_chassis_ids());
  if (message.has_depth_mm()) chassis.depth_mm = message.depth_mm();
  chassis.description = message.description();
  chassis.device_ids = ListFromPB(message.device_ids());
  // The presence check is needed because the getter of an unset enum returns the default member,
  // whose name would then be stored as if it had been sent.
  chassis.environmental_class = message.has_environmental_class()
                                    ? StoredEnumName(*redfish::v1::EnvironmentalClass_descriptor(),
                                                     message.environmental_class())
                                    : std::string();
  chassis.facility_id = message.facility_id();
  if (message.has_height_mm()) chassis.height_mm = message.height_mm();
  if (message.has_hot_pluggable()) chassis.hot_pluggable = message.hot_pluggable();
  chassis.manufacturer = message.manufacturer();
  if (message.has_min_power_watts()) chassis.min_power_watts = message.min_power_watts();
  chassis.model = message.model();
  chassis.name = message.name();
  chassis.parent_chassis_id = message.parent_chassis_id();
  chassis.part_number = message.part_number();
  if (message.has_replaceable()) chassis.replaceable = message.replaceable();
  chassis.serial_number = message.serial_number();
  chassis.sku = message.sku();
  chassis.tag_ids = ListFromPB(message.tag_ids());
  // The record has no "unknown" state for this flag, so an absent field counts as not tainted.
  chassis.tainted = BoolOrFalse(message.has_tainted(), message.tainted());
  chassis.thermal_direction =
      message.has_thermal_direction()
          ? StoredEnumName(*redfish::v1::ThermalDirection_descriptor(), message.thermal_direction())
          : std::string();
  if (message.has_thermal_managed_by_parent()) {
    chassis.thermal_managed_by_parent = message.thermal_managed_by_parent();
  }
  chassis.type = message.has_type()
                     ? StoredEnumName(*redfish::v1::ChassisType_descriptor(), message.type())
                     : std::string();
  chassis.uuid = message.uuid();
  chassis.version = message.version();
  if (message.has_weight_kg()) chassis.weight_kg = message.weight_kg();
  if (message.has_width_mm()) chassis.width_mm = message.width_mm();
  // Everything after this point depends on the map being readable. On an error the owner, the
  // times and the other audit fields keep the values they had before the call, while the fields
  // above are already new.
  if (!message.oem_json().empty()) {
    if (absl::Status status = FreeFormMapFromJson(message.oem_json(), chassis.oem); !status.ok()) {
      return status;
    }
  }
  OwnerFromPB(message, chassis.owner_group_id, chassis.owner_team_id, chassis.owner_user_id);
  chassis.created_at = TimeOrZero(message.has_created_at(), message.created_at());
  chassis.created_by_user_id = message.created_by_user_id();
  // Stays unset for a live chassis, as opposed to the creation and update times, which fall back
  // to the zero Time.
  chassis.deleted_at = TimeOrNil(message.has_deleted_at(), message.deleted_at());
  chassis.deleted_by_user_id = message.deleted_by_user_id();
  chassis.updated_at = TimeOrZero(message.has_updated_at(), message.updated_at());
  chassis.updated_by_user_id = message.updated_by_user_id();
  return absl::OkStatus();
}

// Does not send the ancestor lists, as the service works them out itself; a record that goes there
// and back this way loses them.
absl::StatusOr<user::v1::Chassis> ToPB(const Chassis& chassis) {
  user::v1::Chassis message;
  if (!chassis.id.empty()) message.set_id(chassis.id);
  if (!chassis.asset_tag.empty()) message.set_asset_tag(chassis.asset_tag);
  if (!chassis.chassis_type_id.empty()) message.set_chassis_type_id(chassis.chassis_type_id);
  // A repeated field has no presence, so an absent list and an empty one give the same message.
  message.mutable_child_chassis_ids()->Add(chassis.child_chassis_ids.begin(),
                                           chassis.child_chassis_ids.end());
  if (chassis.depth_mm) message.set_depth_mm(*chassis.depth_mm);
  if (!chassis.description.empty()) message.set_description(chassis.description);
  message.mutable_device_ids()->Add(chassis.device_ids.begin(), chassis.device_ids.end());
  // Skipped when empty, so that the field stays unset and FromPB() turns it back into an empty
  // text.
  if (!chassis.environmental_class.empty()) {
    message.set_environmental_class(
        EnumFromStoredName<redfish::v1::EnvironmentalClass>(chassis.environmental_class));
  }
  if (!chassis.facility_id.empty()) message.set_facility_id(chassis.facility_id);
  if (chassis.height_mm) message.set_height_mm(*chassis.height_mm);
  if (chassis.hot_pluggable) message.set_hot_pluggable(*chassis.hot_pluggable);
  if (!chassis.manufacturer.empty()) message.set_manufacturer(chassis.manufacturer);
  if (chassis.min_power_watts) message.set_min_power_watts(*chassis.min_power_watts);
  if (!chassis.model.empty()) message.set_model(chassis.model);
  message.set_name(chassis.name);
  // An empty map sends no text at all, and FromPB() then leaves the map of a fresh record empty.
  if (!chassis.oem.empty()) {
    absl::StatusOr<std::string> oem = FreeFormMapToJson(chassis.oem);
    // The partly built message is discarded; the caller gets only the error.
    if (!oem.ok()) return oem.status();
    message.set_oem_json(*std::move(oem));
  }
  OwnerToPB(chassis.owner_group_id, chassis.owner_team_id, chassis.owner_user_id, false, message);
  if (!chassis.parent_chassis_id.empty()) message.set_parent_chassis_id(chassis.parent_chassis_id);
  if (!chassis.part_number.empty()) message.set_part_number(chassis.part_number);
  if (chassis.replaceable) message.set_replaceable(*chassis.replaceable);
  if (!chassis.serial_number.empty()) message.set_serial_number(chassis.serial_number);
  if (!chassis.sku.empty()) message.set_sku(chassis.sku);
  // Sent even when false, so the receiver sees a definite answer. The optional flags around it are
  // sent only when they are known.
  message.set_tainted(chassis.tainted);
  if (!chassis.thermal_direction.empty()) {
    message.set_thermal_direction(
        EnumFromStoredName<redfish::v1::ThermalDirection>(chassis.thermal_direction));
  }
  if (chassis.thermal_managed_by_parent) {
    message.set_thermal_managed_by_parent(*chassis.thermal_managed_by_parent);
  }
  if (!chassis.type.empty()) {
    message.set_type(EnumFromStoredName<redfish::v1::ChassisType>(chassis.type));
  }
  if (!chassis.uuid.empty()) message.set_uuid(chassis.uuid);
  if (!chassis.version.empty()) message.set_version(chassis.version);
  if (chassis.weight_kg) message.set_weight_kg(*chassis.weight_kg);
  if (chassis.width_mm) message.set_width_mm(*chassis.width_mm);
  message.mutable_tag_ids()->Add(chassis.tag_ids.begin(), chassis.tag_ids.end());
  *message.mutable_created_at() = TimestampPB(chassis.created_at);
  if (!chassis.created_by_user_id.empty()) {
    message.set_created_by_user_id(chassis.created_by_user_id);
  }
  if (chassis.deleted_at) *message.mutable_deleted_at() = TimestampPB(*chassis.deleted_at);
  if (!chassis.deleted_by_user_id.empty()) {
    message.set_deleted_by_user_id(chassis.deleted_by_user_id);
  }
  *message.mutable_updated_at() = TimestampPB(chassis.updated_at);
  if (!chassis.updated_by_user_id.empty()) {
    message.set_updated_by_user_id(chassis.updated_by_user_id);
  }
  return message;
}

// Always returns as many chassis as there are messages, in the same order. If the second of three
// has unreadable oem text, the result still has three entries, the second with its name and type
// but without owner and with zero times. Callers cannot tell this from the result.
std::vector<Chassis> ChassesFromPB(
    const google::protobuf::RepeatedPtrField<user::v1::Chassis>& messages) {
  // Creates all elements up front, which gives FromPB() the fresh record it needs.
  std::vector<Chassis> chasses(messages.size());
  for (int i = 0; i < messages.size(); ++i) {
    // A failing element is listed as far as it was filled.
    FromPB(messages[i], chasses[i]).IgnoreError();
  }
  return chasses;
}

}  // namespace vornal::model
