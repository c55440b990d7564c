/*
 * Copies one system record's reported content onto another, which keeps its own id and updated_at.
 * Absent values are copied too and clear what was there. A member added to the struct needs its
 * own line here.
 */
#include "cmd/api/storage/model/redfish_computer_system.h"

namespace vornal::model {

void RedfishComputerSystem::Assign(const RedfishComputerSystem& other) {
  actions = other.actions;
  bios_version = other.bios_version;
  host_name = other.host_name;
  last_reset_time = other.last_reset_time;
  manufacturer = other.manufacturer;
  memory_summary = other.memory_summary;
  model = other.model;
  oem = other.oem;
  part_number = other.part_number;
  processor_summary = other.processor_summary;
  serial_number = other.serial_number;
  sku = other.sku;
  sub_model = other.sub_model;
  uuid = other.uuid;
}

}  // namespace vornal::model
