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

absl::StatusOr<bool> MongoUsersDAO::SetEmailConfirmed(const std::string& id) {
  const Document set{{"emailConfirmed", true}, {"updatedAt", support::ToAbslTime(support::Now())}};
  ASSIGN_OR_RETURN(UpdateResult updated,
                   store_.collection().UpdateOne(
                       Document{{"_id", id}, {"emailConfirmed", Document{{"$ne", true}}}},
                       Document{{"$set", set}}));
  if (updated.matched > 0) return true;
  // Nothing unconfirmed matched: either it is confirmed already or there is no such user.
  ASSIGN_OR_RETURN(model::User stored, store_.FindByID(id));
  (void)stored;
  return false;
}

}  // namespace vornal::mongo
