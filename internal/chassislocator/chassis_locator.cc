/*
 * Answers both ancestry questions about a chassis by making a climber and a visited set for the
 * call and leaving the walk to them. Only a caller's memo outlives the call, so one memo passed to
 * both methods spares repeated reads.
 */
#include "internal/chassislocator/chassis_locator.h"

#include "absl/container/flat_hash_set.h"
#include "internal/chassislocator/ancestry.h"
#include "pkg/log/log.h"

namespace vornal::chassislocator {

absl::StatusOr<std::vector<std::string>> ChassisLocator::FindChassisAncestry(
    const model::Chassis& chassis, LookupMemo* memo) const {
  log::Trace("ChassisLocator:FindChassisAncestry()", {{"chassis", chassis.id}});
  AncestryClimber climber(chasses_, facilities_, memo);
  // Seeded with the chassis itself, so a chain that leads back to it stops before listing it.
  absl::flat_hash_set<std::string> visited = {chassis.id};
  return climber.ChassisAbove(chassis, visited);
}

absl::StatusOr<std::vector<std::string>> ChassisLocator::FindFacilityAncestry(
    const model::Chassis& chassis, LookupMemo* memo) const {
  log::Trace("ChassisLocator:FindFacilityAncestry()", {{"chassis", chassis.id}});
  AncestryClimber climber(chasses_, facilities_, memo);
  absl::flat_hash_set<std::string> visited = {chassis.id};
  if (chassis.parent_chassis_id.empty()) return climber.NearestFacilities(chassis, visited);
  // The set holds only the chassis so far, so this insert fails just when the chassis is its own
  // parent.
  if (!visited.insert(chassis.parent_chassis_id).second) {
    log::Warn("Ancestry cycle", {{"chassis", chassis.parent_chassis_id}});
    return std::vector<std::string>();
  }
  absl::StatusOr<model::Chassis> parent = climber.FindChassis(chassis.parent_chassis_id);
  if (!parent.ok()) return parent.status();
  // The parent is already in `visited`, so a link further up that returns to it ends the climb.
  return climber.NearestFacilities(*std::move(parent), visited);
}

std::unique_ptr<ChassisLocator> NewChassisLocator(dao::ChassesDAO& chasses,
                                                  dao::DevicesDAO& devices,
                                                  dao::FacilitiesDAO& facilities) {
  return std::make_unique<ChassisLocator>(chasses, devices, facilities);
}

}  // namespace vornal::chassislocator
