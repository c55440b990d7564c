/*
 * Applies the changeable part of one chassis record to another, which keeps its own identity and
 * history.
 */
#include "cmd/api/storage/model/chassis.h"

namespace vornal::model {

// Nothing is merged: an unset depth_mm in `other` clears the depth here. A partial change must
// therefore be laid over a full record first. A new changeable member has to be added to this list
// too, or updates drop it silently.
void Chassis::Assign(const Chassis& other) {
  asset_tag = other.asset_tag;
  chassis_type_id = other.chassis_type_id;
  child_chassis_ids = other.child_chassis_ids;
  depth_mm = other.depth_mm;
  description = other.description;
  device_ids = other.device_ids;
  environmental_class = other.environmental_class;
  facility_id = other.facility_id;
  height_mm = other.height_mm;
  hot_pluggable = other.hot_pluggable;
  manufacturer = other.manufacturer;
  min_power_watts = other.min_power_watts;
  model = other.model;
  name = other.name;
  oem = other.oem;
  owner_group_id = other.owner_group_id;
  owner_team_id = other.owner_team_id;
  owner_user_id = other.owner_user_id;
  parent_chassis_id = other.parent_chassis_id;
  part_number = other.part_number;
  replaceable = other.replaceable;
  serial_number = other.serial_number;
  sku = other.sku;
  tag_ids = other.tag_ids;
  tainted = other.tainted;
  thermal_direction = other.thermal_direction;
  thermal_managed_by_parent = other.thermal_managed_by_parent;
  type = other.type;
  uuid = other.uuid;
  version = other.version;
  weight_kg = other.weight_kg;
  width_mm = other.width_mm;
}

}  // namespace vornal::model
