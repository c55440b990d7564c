#ifndef VORNAL_CMD_API_STORAGE_DAO_CHASSIS_TYPES_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_CHASSIS_TYPES_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/chassis_type_filter.h"

namespace vornal::model {
struct ChassisType;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of chassis types (records of type model::ChassisType). Callers hold only
// this interface; the composition root chooses the implementation. Records travel by reference:
// writes may fill in the caller's record, finders answer records the caller owns, lists keep the
// store's order. A missing record is ErrNotFound() (store_errors.h); any other failure is the
// backing service's own error. Thread-safety: implementations are shared by all tasks and may be
// called concurrently.
class ChassisTypesDAO {
 public:
  virtual ~ChassisTypesDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `chassis_type`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::ChassisType& chassis_type) = 0;

  // Every record that is not soft-deleted.
  virtual absl::StatusOr<std::vector<model::ChassisType>> FindAll() = 0;

  // The records, not soft-deleted, that meet every condition of `filter` (all records for an
  // empty filter).
  virtual absl::StatusOr<std::vector<model::ChassisType>> FindAllWhere(
      const ChassisTypeFilter& filter) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::ChassisType> FindByID(const std::string& id) = 0;

  // Replaces the whole stored record that bears `chassis_type`'s identifier with it, setting the
  // update time to now where the record has one. ErrNotFound() when none bears the identifier.
  virtual absl::Status Update(model::ChassisType& chassis_type) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_CHASSIS_TYPES_DAO_H_
