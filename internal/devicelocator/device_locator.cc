#include "internal/devicelocator/device_locator.h"

#include "absl/container/flat_hash_set.h"
#include "internal/chassislocator/ancestry.h"
#include "pkg/log/log.h"

namespace vornal::devicelocator {

absl::StatusOr<std::vector<std::string>> DeviceLocator::FindChassisAncestry(
    const model::Device& device, chassislocator::LookupMemo* memo) const {
  log::Trace("DeviceLocator:FindChassisAncestry()", {{"device", device.id}});
  if (device.chassis_id.empty()) return std::vector<std::string>();
  chassislocator::AncestryClimber climber(chasses_, facilities_, memo);
  absl::StatusOr<model::Chassis> chassis = climber.FindChassis(device.chassis_id);
  if (!chassis.ok()) return chassis.status();
  absl::flat_hash_set<std::string> visited = {device.chassis_id};
  absl::StatusOr<std::vector<std::string>> ancestry = climber.ChassisAbove(*chassis, visited);
  if (ancestry.ok()) ancestry->push_back(device.chassis_id);
  return ancestry;
}

absl::StatusOr<std::vector<std::string>> DeviceLocator::FindFacilityAncestry(
    const model::Device& device, chassislocator::LookupMemo* memo) const {
  log::Trace("DeviceLocator:FindFacilityAncestry()", {{"device", device.id}});
  if (device.chassis_id.empty()) return std::vector<std::string>();
  chassislocator::AncestryClimber climber(chasses_, facilities_, memo);
  absl::StatusOr<model::Chassis> chassis = climber.FindChassis(device.chassis_id);
  if (!chassis.ok()) return chassis.status();
  absl::flat_hash_set<std::string> visited = {device.chassis_id};
  return climber.NearestFacilities(*std::move(chassis), visited);
}

std::unique_ptr<DeviceLocator> NewDeviceLocator(dao::ChassesDAO& chasses, dao::DevicesDAO& devices,
                                                dao::FacilitiesDAO& facilities) {
  return std::make_unique<DeviceLocator>(chasses, devices, facilities);
}

}  // namespace vornal::devicelocator
