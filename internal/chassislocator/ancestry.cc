/*
 * Climbs stored parent links one lookup at a time: from a chassis to those above it, or to the
 * nearest facility and on up the facility chain. Both climbs gather identifiers nearest first and
 * reverse them at the end. Lookups go through the memo when there is one, else to the stores.
 */
#include "internal/chassislocator/ancestry.h"

#include <algorithm>
#include <utility>

#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "internal/chassislocator/lookup_memo.h"
#include "pkg/log/log.h"

namespace vornal::chassislocator {

absl::StatusOr<model::Chassis> AncestryClimber::FindChassis(const std::string& id) {
  // The result is a copy of the memo's entry, so the climbs may move fields out of it and leave
  // the remembered answer whole.
  if (memo_ != nullptr) return memo_->Chassis(id);
  return chasses_.FindByID(id);
}

absl::StatusOr<model::Facility> AncestryClimber::FindFacility(const std::string& id) {
  if (memo_ != nullptr) return memo_->Facility(id);
  return facilities_.FindByID(id);
}

absl::StatusOr<std::vector<std::string>> AncestryClimber::ChassisAbove(
    const model::Chassis& from, absl::flat_hash_set<std::string>& visited) {
  std::vector<std::string> above;  // nearest first
  std::string parent_id = from.parent_chassis_id;
  while (!parent_id.empty()) {
    // Marked before the lookup, so a loop ends without another read: with A under B, B under A and
    // A already visited, the list is just B.
    if (!visited.insert(parent_id).second) {
      log::Warn("Ancestry cycle", {{"chassis", parent_id}});
      break;
    }
    absl::StatusOr<model::Chassis> parent = FindChassis(parent_id);
    if (!parent.ok()) return parent.status();
    above.push_back(parent_id);
    parent_id = std::move(parent->parent_chassis_id);
  }
  std::reverse(above.begin(), above.end());
  return above;
}

absl::StatusOr<std::vector<std::string>> AncestryClimber::NearestFacilities(
    model::Chassis start, absl::flat_hash_set<std::string>& visited) {
  model::Chassis at = std::move(start);
  while (at.facility_id.empty()) {
    // The top was reached and no chassis on the way names a facility: an empty list, not an error.
    if (at.parent_chassis_id.empty()) return std::vector<std::string>();
    if (!visited.insert(at.parent_chassis_id).second) {
      log::Warn("Ancestry cycle", {{"chassis", at.parent_chassis_id}});
      return std::vector<std::string>();
    }
    absl::StatusOr<model::Chassis> parent = FindChassis(at.parent_chassis_id);
    if (!parent.ok()) return parent.status();
    at = *std::move(parent);
  }

  std::vector<std::string> chain;  // nearest first
  // Facilities get a set of their own, so an identifier equal to a visited chassis's is not taken
  // for a cycle.
  absl::flat_hash_set<std::string> seen;
  std::string facility_id = std::move(at.facility_id);
  while (!facility_id.empty()) {
    if (!seen.insert(facility_id).second) {
      log::Warn("Ancestry cycle", {{"facility", facility_id}});
      break;
    }
    absl::StatusOr<model::Facility> facility = FindFacility(facility_id);
    if (!facility.ok()) return facility.status();
    chain.push_back(facility_id);
    facility_id = std::move(facility->parent_facility_id);
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

}  // namespace vornal::chassislocator
