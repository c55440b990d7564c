/*
 * Copies and compares only the descriptive fields of a device type; id, audit and deletion fields
 * take no part in either.
 */
#include "cmd/api/storage/model/device_type.h"

namespace vornal::model {

void DeviceType::Assign(const DeviceType& other) {
  manufacturer = other.manufacturer;
  model = other.model;
  part_number = other.part_number;
}

bool DeviceType::Equals(const DeviceType* other) const {
  return other != nullptr && manufacturer == other->manufacturer && model == other->model &&
         part_number == other->part_number;
}

}  // namespace vornal::model
