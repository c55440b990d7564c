#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_SUBSCRIPTIONS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_SUBSCRIPTIONS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/subscriptions_dao.h"
#include "cmd/api/storage/model/subscription.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Metric subscriptions in "subscriptions": which metric families agents collect. Creation sets
// the creation time only (the update time stays as the caller gives it); deletion removes the
// document; listings take every document, with no deletion condition.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoSubscriptionsDAO : public dao::SubscriptionsDAO {
 public:
  // Takes the collection only; NewSubscriptionsDAO also ensures the indexes.
  explicit MongoSubscriptionsDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Subscription& subscription) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::Subscription>> FindAll() override;
  // Narrowed to the example's creator when there is an example that names one.
  absl::StatusOr<std::vector<model::Subscription>> FindAllWhere(
      const model::Subscription* example) override;
  absl::StatusOr<model::Subscription> FindByID(const std::string& id) override;

 private:
  const RecordStore<model::Subscription> store_;
};

// Ends the process ("Failed ensuring subscription indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoSubscriptionsDAO> NewSubscriptionsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_SUBSCRIPTIONS_STORE_H_
