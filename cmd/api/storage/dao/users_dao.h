#ifndef VORNAL_CMD_API_STORAGE_DAO_USERS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_USERS_DAO_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vornal::model {
struct User;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of user accounts (records of type model::User). Callers hold only this
// interface; the composition root chooses the implementation. Records travel by reference:
// writes may fill in the caller's record, finders answer records the caller owns, lists keep the
// store's order. A missing record is ErrNotFound() (store_errors.h); any other failure is the
// backing service's own error. Thread-safety: implementations are shared by all tasks and may be
// called concurrently.
class UsersDAO {
 public:
  virtual ~UsersDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `user`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::User& user) = 0;

  // Removes the record for good. ErrNotFound() when there is none.
  virtual absl::Status DeleteByID(const std::string& id) = 0;

  // The user whose e-mail address equals `email` exactly; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::User> FindByEmail(const std::string& email) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::User> FindByID(const std::string& id) = 0;

  // The user whose user name equals `username` exactly; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::User> FindByUsername(const std::string& username) = 0;

  // Replaces the whole stored record that bears `user`'s identifier with it, setting the update
  // time to now where the record has one. ErrNotFound() when none bears the identifier.
  virtual absl::Status Update(model::User& user) = 0;

  // Marks the account's address confirmed (and sets its update time) only while the stored
  // record is unconfirmed, in one write: true when this call confirmed it, false when it was
  // confirmed already, so that of concurrent calls exactly one answers true. ErrNotFound()
  // when there is no such user.
  virtual absl::StatusOr<bool> SetEmailConfirmed(const std::string& id) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_USERS_DAO_H_
