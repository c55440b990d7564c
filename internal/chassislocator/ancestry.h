#ifndef VORNAL_INTERNAL_CHASSISLOCATOR_ANCESTRY_H_
#define VORNAL_INTERNAL_CHASSISLOCATOR_ANCESTRY_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/facility.h"

namespace vornal::dao {
class ChassesDAO;
class FacilitiesDAO;
}  // namespace vornal::dao

namespace vornal::chassislocator {

class LookupMemo;

// The climbs shared by the chassis and the device locator. Each is a loop (chains may be
// thousands deep and handlers run on small stacks); each keeps the identifiers it visited and
// stops at a link to one of them with what it gathered, logging the warning "Ancestry cycle".
// Any lookup error ends a climb with that error.
class AncestryClimber {
 public:
  // `memo` may be null: every lookup then goes to the stores.
  AncestryClimber(dao::ChassesDAO& chasses, dao::FacilitiesDAO& facilities, LookupMemo* memo)
      : chasses_(chasses), facilities_(facilities), memo_(memo) {}

  absl::StatusOr<model::Chassis> FindChassis(const std::string& id);
  absl::StatusOr<model::Facility> FindFacility(const std::string& id);

  // The chassis above `from`, root first, ending with its parent; `from` itself is not listed.
  // `visited` holds the identifiers not to follow again.
  absl::StatusOr<std::vector<std::string>> ChassisAbove(const model::Chassis& from,
                                                        absl::flat_hash_set<std::string>& visited);
  // The facility chain, root first, of the nearest facility named by `start` or, failing that,
  // by its parents.
  absl::StatusOr<std::vector<std::string>> NearestFacilities(
      model::Chassis start, absl::flat_hash_set<std::string>& visited);

 private:
  dao::ChassesDAO& chasses_;
  dao::FacilitiesDAO& facilities_;
  LookupMemo* memo_;
};

}  // namespace vornal::chassislocator

#endif  // VORNAL_INTERNAL_CHASSISLOCATOR_ANCESTRY_H_
