#ifndef VORNAL_INTERNAL_CHASSISLOCATOR_CHASSIS_LOCATOR_H_
#define VORNAL_INTERNAL_CHASSISLOCATOR_CHASSIS_LOCATOR_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/api/storage/model/chassis.h"

namespace vornal::dao {
class ChassesDAO;
class DevicesDAO;
class FacilitiesDAO;
}  // namespace vornal::dao

namespace vornal::chassislocator {

class LookupMemo;

// The ancestry of a chassis, computed from the stored parent links on every call and never
// stored: the chassis above it and the facilities above it, each list root first. Soft-deleted
// records in the chain count. A lookup error (ErrNotFound for a dangling link too) ends a call
// with that error and no list. Logs only its entry line, through the process-wide logger.
//
// Thread-safety: holds references only; shared by all tasks.
class ChassisLocator {
 public:
  ChassisLocator(dao::ChassesDAO& chasses, dao::DevicesDAO& devices, dao::FacilitiesDAO& facilities)
      : chasses_(chasses), devices_(devices), facilities_(facilities) {}

  // Root first, ending with the direct parent; the chassis itself is never listed. `memo`, when
  // given, serves the lookups of one call.
  absl::StatusOr<std::vector<std::string>> FindChassisAncestry(const model::Chassis& chassis,
                                                               LookupMemo* memo = nullptr) const;
  // The facility chain of the nearest facility, searched from the parent when the chassis has
  // one (its own facility then does not count), else from the chassis itself.
  absl::StatusOr<std::vector<std::string>> FindFacilityAncestry(const model::Chassis& chassis,
                                                                LookupMemo* memo = nullptr) const;

 private:
  dao::ChassesDAO& chasses_;
  // Held for the device side of the contract; no operation reads it.
  [[maybe_unused]] dao::DevicesDAO& devices_;
  dao::FacilitiesDAO& facilities_;
};

std::unique_ptr<ChassisLocator> NewChassisLocator(dao::ChassesDAO& chasses,
                                                  dao::DevicesDAO& devices,
                                                  dao::FacilitiesDAO& facilities);

}  // namespace vornal::chassislocator

#endif  // VORNAL_INTERNAL_CHASSISLOCATOR_CHASSIS_LOCATOR_H_
