#ifndef VORNAL_INTERNAL_DEVICELOCATOR_DEVICE_LOCATOR_H_
#define VORNAL_INTERNAL_DEVICELOCATOR_DEVICE_LOCATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/api/storage/model/device.h"

namespace vornal::dao {
class ChassesDAO;
class DevicesDAO;
class FacilitiesDAO;
}  // namespace vornal::dao

namespace vornal::chassislocator {
class LookupMemo;
}  // namespace vornal::chassislocator

namespace vornal::devicelocator {

// The ancestry of a device: its chassis and the chassis above (root first, ending with its own
// chassis) and the facility chain of the nearest facility from its chassis up. A device
// without a chassis has two empty lists and asks no store. Errors as ChassisLocator's.
//
// Thread-safety: holds references only; shared by all tasks.
class DeviceLocator {
 public:
  DeviceLocator(dao::ChassesDAO& chasses, dao::DevicesDAO& devices, dao::FacilitiesDAO& facilities)
      : chasses_(chasses), devices_(devices), facilities_(facilities) {}

  absl::StatusOr<std::vector<std::string>> FindChassisAncestry(
      const model::Device& device, chassislocator::LookupMemo* memo = nullptr) const;
  absl::StatusOr<std::vector<std::string>> FindFacilityAncestry(
      const model::Device& device, chassislocator::LookupMemo* memo = nullptr) const;

 private:
  dao::ChassesDAO& chasses_;
  [[maybe_unused]] dao::DevicesDAO& devices_;
  dao::FacilitiesDAO& facilities_;
};

std::unique_ptr<DeviceLocator> NewDeviceLocator(dao::ChassesDAO& chasses, dao::DevicesDAO& devices,
                                                dao::FacilitiesDAO& facilities);

}  // namespace vornal::devicelocator

#endif  // VORNAL_INTERNAL_DEVICELOCATOR_DEVICE_LOCATOR_H_
