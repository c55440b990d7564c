#ifndef VORNAL_CMD_API_STORAGE_DAO_ACTIONS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_ACTIONS_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vornal::model {
struct Action;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of actions (records of type model::Action). Callers hold only this
// interface; the composition root chooses the implementation. Records travel by reference:
// writes may fill in the caller's record, finders answer records the caller owns, lists keep the
// store's order. A missing record is ErrNotFound() (store_errors.h); any other failure is the
// backing service's own error. Thread-safety: implementations are shared by all tasks and may be
// called concurrently.
class ActionsDAO {
 public:
  virtual ~ActionsDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `action`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::Action& action) = 0;

  // Marks the record deleted now by `deleted_by_user_id`; FindByID() still finds it, listings
  // leave it out. ErrNotFound() when there is none.
  virtual absl::Status DeleteSoftlyByID(const std::string& id,
                                        const std::string& deleted_by_user_id) = 0;

  // Every record that is not soft-deleted.
  virtual absl::StatusOr<std::vector<model::Action>> FindAll() = 0;

  // The actions not soft-deleted; when `example` is not null and lists exactly one device, only
  // the actions for that device. Every other field of the example is ignored.
  virtual absl::StatusOr<std::vector<model::Action>> FindAllWhere(const model::Action* example) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Action> FindByID(const std::string& id) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_ACTIONS_DAO_H_
