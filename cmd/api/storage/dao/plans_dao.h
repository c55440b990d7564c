#ifndef VORNAL_CMD_API_STORAGE_DAO_PLANS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_PLANS_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/plan_filter.h"
#include "cmd/api/storage/dao/projection.h"

namespace vornal::model {
struct Plan;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of plans (records of type model::Plan). Callers hold only this interface;
// the composition root chooses the implementation. Records travel by reference: writes may fill
// in the caller's record, finders answer records the caller owns, lists keep the store's order.
// A missing record is ErrNotFound() (store_errors.h); any other failure is the backing service's
// own error. Thread-safety: implementations are shared by all tasks and may be called
// concurrently.
class PlansDAO {
 public:
  virtual ~PlansDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `plan`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::Plan& plan) = 0;

  // Every record that is not soft-deleted.
  virtual absl::StatusOr<std::vector<model::Plan>> FindAll() = 0;

  // The records, not soft-deleted, that meet every condition of `filter` (all records for an
  // empty filter), with the fields that `projection` selects (whole records when it is empty).
  virtual absl::StatusOr<std::vector<model::Plan>> FindAllWhere(const PlanFilter& filter,
                                                                const Projection& projection) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Plan> FindByID(const std::string& id) = 0;

  // Replaces the whole stored record that bears `plan`'s identifier with it, setting the update
  // time to now where the record has one. ErrNotFound() when none bears the identifier.
  virtual absl::Status Update(model::Plan& plan) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_PLANS_DAO_H_
