/*
 * Keeps subscription records in MongoDB by passing calls to one RecordStore, which does the
 * document work. NewSubscriptionsDAO ensures the indexes before it hands the store out, so a
 * caller that gets its store there can count on them. Creation and deletion differ from the record
 * store's defaults through the options they pass.
 */
#include "cmd/api/storage/mongo/stores/subscriptions_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

constexpr char kSubscriptionsCollection[] = "subscriptions";

}  // namespace

MongoSubscriptionsDAO::MongoSubscriptionsDAO(const Database& db)
    : store_(db, kSubscriptionsCollection, {"subscription", "subscription"}) {}

std::vector<IndexModel> MongoSubscriptionsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // Serves the narrowed listing in FindAllWhere, which matches on this field.
  indexes.push_back(IndexModel::Ascending("createdBy"));
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  return indexes;
}

std::unique_ptr<MongoSubscriptionsDAO> NewSubscriptionsDAO(const Database& db) {
  auto store = std::make_unique<MongoSubscriptionsDAO>(db);
  EnsureIndexesOrDie(db, kSubscriptionsCollection, MongoSubscriptionsDAO::Indexes(),
                     "Failed ensuring subscription indexes exist");
  return store;
}

absl::Status MongoSubscriptionsDAO::Create(model::Subscription& subscription) {
  return store_.Create(subscription, {.stamp_updated_at = false}).status();
}

absl::Status MongoSubscriptionsDAO::DeleteByID(const std::string& id) {
  return store_.DeleteDocument(id, {.log_failures = true});
}

absl::StatusOr<std::vector<model::Subscription>> MongoSubscriptionsDAO::FindAll() {
  return store_.List(Document());
}

absl::StatusOr<std::vector<model::Subscription>> MongoSubscriptionsDAO::FindAllWhere(
    const model::Subscription* example) {
  // A null example or an empty creator adds no condition, so the listing then takes all documents;
  // the creator "u1" selects those whose "createdBy" is "u1". Other fields of the example are not
  // read.
  Query query;
  if (example != nullptr && !example->created_by_user_id.empty()) {
    query.Equal("createdBy", example->created_by_user_id);
  }
  return store_.List(query.Build());
}

absl::StatusOr<model::Subscription> MongoSubscriptionsDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

}  // namespace vornal::mongo
