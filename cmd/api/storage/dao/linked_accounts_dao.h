#ifndef VORNAL_CMD_API_STORAGE_DAO_LINKED_ACCOUNTS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_LINKED_ACCOUNTS_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/linked_account_filter.h"
#include "cmd/api/storage/dao/projection.h"

namespace vornal::model {
struct LinkedAccount;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of linked accounts (records of type model::LinkedAccount). Callers hold
// only this interface; the composition root chooses the implementation. Records travel by
// reference: writes may fill in the caller's record, finders answer records the caller owns,
// lists keep the store's order. A missing record is ErrNotFound() (store_errors.h); any other
// failure is the backing service's own error. Thread-safety: implementations are shared by all
// tasks and may be called concurrently.
class LinkedAccountsDAO {
 public:
  virtual ~LinkedAccountsDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `linked_account`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::LinkedAccount& linked_account) = 0;

  // Marks the record deleted now by `deleted_by_user_id`; FindByID() still finds it, listings
  // leave it out. ErrNotFound() when there is none.
  virtual absl::Status DeleteSoftlyByID(const std::string& id,
                                        const std::string& deleted_by_user_id) = 0;

  // The records, not soft-deleted, that meet every condition of `filter` (all records for an
  // empty filter), with the fields that `projection` selects (whole records when it is empty).
  virtual absl::StatusOr<std::vector<model::LinkedAccount>> FindAllWhere(
      const LinkedAccountFilter& filter, const Projection& projection) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::LinkedAccount> FindByID(const std::string& id) = 0;

  // Replaces the whole stored record that bears `linked_account`'s identifier with it, setting
  // the update time to now where the record has one. ErrNotFound() when none bears the
  // identifier.
  virtual absl::Status Update(model::LinkedAccount& linked_account) = 0;

  // The live record whose sign-in mark is "<identity_provider>:<provider_user_id>", the most
  // recently updated when several carry it; ErrNotFound() when none does. The asserted
  // identity of a record is never looked at.
  virtual absl::StatusOr<model::LinkedAccount> FindByIdentity(
      const std::string& identity_provider, const std::string& provider_user_id) = 0;

  // Writes `sign_in` as the sign-in mark of the live record `id` and nothing else.
  // ErrNotFound() when there is no live record.
  virtual absl::Status MarkSignIn(const std::string& id, const std::string& sign_in) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_LINKED_ACCOUNTS_DAO_H_
