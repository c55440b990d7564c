#ifndef VORNAL_CMD_API_STORAGE_DAO_SUBSCRIPTIONS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_SUBSCRIPTIONS_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vornal::model {
struct Subscription;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of metric subscriptions (records of type model::Subscription). Callers
// hold only this interface; the composition root chooses the implementation. Records travel by
// reference: writes may fill in the caller's record, finders answer records the caller owns,
// lists keep the store's order. A missing record is ErrNotFound() (store_errors.h); any other
// failure is the backing service's own error. Thread-safety: implementations are shared by all
// tasks and may be called concurrently.
class SubscriptionsDAO {
 public:
  virtual ~SubscriptionsDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `subscription`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::Subscription& subscription) = 0;

  // Removes the record for good. ErrNotFound() when there is none.
  virtual absl::Status DeleteByID(const std::string& id) = 0;

  // Every record that is not soft-deleted.
  virtual absl::StatusOr<std::vector<model::Subscription>> FindAll() = 0;

  // The subscriptions, not soft-deleted, created by the example's creator when `example` is not
  // null and names one; else all of them.
  virtual absl::StatusOr<std::vector<model::Subscription>> FindAllWhere(
      const model::Subscription* example) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::Subscription> FindByID(const std::string& id) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_SUBSCRIPTIONS_DAO_H_
