#ifndef VORNAL_CMD_API_STORAGE_DAO_TEMPLATES_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_TEMPLATES_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vornal::model {
struct Template;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of templates (records of type model::Template). Callers hold only this
// interface; the composition root chooses the implementation. Records travel by reference:
// writes may fill in the caller's record, finders answer records the caller owns, lists keep the
// store's order. A missing record is ErrNotFound() (store_errors.h); any other failure is the
// backing service's own error. Thread-safety: implementations are shared by all tasks and may be
// called concurrently.
class TemplatesDAO {
 public:
  virtual ~TemplatesDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `tmpl`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::Template& tmpl) = 0;

  // Every record that is not soft-deleted.
  virtual absl::StatusOr<std::vector<model::Template>> FindAll() = 0;

  // The templates, not soft-deleted, whose name equals the example's when that is not empty and
  // whose service equals the example's when that is not empty; all of them when `example` is
  // null.
  virtual absl::StatusOr<std::vector<model::Template>> FindAllWhere(
      const model::Template* example) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Template> FindByID(const std::string& id) = 0;

  // Replaces the whole stored record that bears `tmpl`'s identifier with it, setting the update
  // time to now where the record has one. ErrNotFound() when none bears the identifier.
  virtual absl::Status Update(model::Template& tmpl) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_TEMPLATES_DAO_H_
