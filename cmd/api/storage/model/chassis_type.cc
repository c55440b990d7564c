/*
 * Copies and compares the catalogue part of a chassis type, leaving the identifier and audit
 * fields out of both.
 */
#include "cmd/api/storage/model/chassis_type.h"

namespace vornal::model {

bool ChassisCapabilities::Equals(const ChassisCapabilities& other) const {
  return device_capacity == other.device_capacity && has_node_ident_led == other.has_node_ident_led;
}

// Empty values overwrite as well, so `other` has to be a complete entry.
void ChassisType::Assign(const ChassisType& other) {
  capabilities = other.capabilities;
  manufacturer = other.manufacturer;
  model = other.model;
  part_number = other.part_number;
  type = other.type;
  url = other.url;
}

bool ChassisType::Equals(const ChassisType* other) const {
  // The null test comes first so that && stops before `other` is dereferenced.
  return other != nullptr && manufacturer == other->manufacturer && model == other->model &&
         part_number == other->part_number && type == other->type && url == other->url &&
         capabilities.Equals(other->capabilities);
}

}  // namespace vornal::model
