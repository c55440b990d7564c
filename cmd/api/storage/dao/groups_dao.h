#ifndef VORNAL_CMD_API_STORAGE_DAO_GROUPS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_GROUPS_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/group_filter.h"
#include "cmd/api/storage/dao/projection.h"

namespace vornal::model {
struct Group;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of groups (records of type model::Group). Callers hold only this
// interface; the composition root chooses the implementation. Records travel by reference:
// writes may fill in the caller's record, finders answer records the caller owns, lists keep the
// store's order. A missing record is ErrNotFound() (store_errors.h); any other failure is the
// backing service's own error. Thread-safety: implementations are shared by all tasks and may be
// called concurrently.
class GroupsDAO {
 public:
  virtual ~GroupsDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `group`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::Group& group) = 0;

  // Marks the record deleted now by `deleted_by_user_id`; FindByID() still finds it, listings
  // leave it out. ErrNotFound() when there is none.
  virtual absl::Status DeleteSoftlyByID(const std::string& id,
                                        const std::string& deleted_by_user_id) = 0;

  // The records, not soft-deleted unless `filter` asks for those too, that meet every condition of
  // `filter` (all records for an empty filter), with the fields that `projection` selects (whole
  // records when it is empty).
  virtual absl::StatusOr<std::vector<model::Group>> FindAllWhere(const GroupFilter& filter,
                                                                 const Projection& projection) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Group> FindByID(const std::string& id) = 0;

  // Replaces the whole stored record that bears `group`'s identifier with it, setting the update
  // time to now where the record has one. ErrNotFound() when none bears the identifier.
  virtual absl::Status Update(model::Group& group) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_GROUPS_DAO_H_
