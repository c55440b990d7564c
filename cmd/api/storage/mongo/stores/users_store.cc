#include "cmd/api/storage/mongo/stores/users_store.h"

namespace vornal::mongo {
namespace {

constexpr char kUsersCollection[] = "users";

}  // namespace

MongoUsersDAO::MongoUsersDAO(const Database& db) : store_(db, kUsersCollection, {"user", "user"}) {}

std::vector<IndexModel> MongoUsersDAO::Indexes() {
  std::vector<IndexModel> indexes;
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  // Documents whose "email" is null or missing stay outside the index.
  indexes.push_back(IndexModel::Ascending("email").Unique().Partial(
      Document{{"email", Document{{"$type", "string"}}}}));
  indexes.push_back(IndexModel::Ascending("username").Unique());
  return indexes;
}

std::unique_ptr<MongoUsersDAO> NewUsersDAO(const Database& db) {
  auto store = std::make_unique<MongoUsersDAO>(db);
  EnsureIndexesOrDie(db, kUsersCollection, MongoUsersDAO::Indexes(),
                     "Failed ensuring user indexes exist");
  return store;
}

absl::Status MongoUsersDAO::Create(model::User& user) { return store_.Create(user, {}).status(); }

absl::Status MongoUsersDAO::DeleteByID(const std::string& id) {
  return store_.DeleteDocument(id, {});
}

absl::StatusOr<model::User> MongoUsersDAO::FindByEmail(const std::string& email) {
  return store_.FindOne(Document{{"email", email}});
}

absl::StatusOr<model::User> MongoUsersDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::StatusOr<model::User> MongoUsersDAO::FindByUsername(const std::string& username) {
  return store_.FindOne(Document{{"username", username}});
}

absl::Status MongoUsersDAO::Update(model::User& user) { return store_.Update(user); }

}  // namespace vornal::mongo
