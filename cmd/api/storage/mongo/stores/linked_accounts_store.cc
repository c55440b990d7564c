/*
 * Stores linked accounts and keeps the "linkedAccounts" set of each account's user in step with
 * them. Create and DeleteSoftlyByID write the account first and then the user, so an error from
 * the second step leaves the first in place. Update never touches the user, which is why it
 * refuses to change it. Sign-in works through the "signIn" field: MarkSignIn writes it and
 * FindByIdentity looks it up.
 */
#include "cmd/api/storage/mongo/stores/linked_accounts_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

using support::RefChange;
using support::RefLog;

constexpr char kLinkedAccountsCollection[] = "linkedAccounts";

constexpr RefLog kLinkedAccountsAddToUser{"Updated user to add fk", "user",
                                          "Failed locating referenced user"};
constexpr RefLog kRemoveFromUser{"Updated user to remove fk", "user",
                                 "Failed locating referencing user", true};

}  // namespace

MongoLinkedAccountsDAO::MongoLinkedAccountsDAO(const Database& db)
    : store_(db, kLinkedAccountsCollection, {"linked account", "linkedAccount"}),
      users_coll_(db.GetCollection("users")) {}

std::vector<IndexModel> MongoLinkedAccountsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  for (const char* field : {"createdBy", "deletedAt", "idp", "signIn", "user"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  // Lets a user have at most one account per identity provider; the database itself rejects a
  // second one. "signIn" above has a plain index, so it may repeat.
  indexes.push_back(IndexModel::Compound({"user", "idp"}, "user_2").Unique());
  return indexes;
}

std::unique_ptr<MongoLinkedAccountsDAO> NewLinkedAccountsDAO(const Database& db) {
  auto store = std::make_unique<MongoLinkedAccountsDAO>(db);
  EnsureIndexesOrDie(db, kLinkedAccountsCollection, MongoLinkedAccountsDAO::Indexes(),
                     "Failed ensuring linked account indexes exist");
  return store;
}

absl::Status MongoLinkedAccountsDAO::Create(model::LinkedAccount& linked_account) {
  // The creation time is kept so that the user's change carries the same time as the account.
  ASSIGN_OR_RETURN(const model::Time now, store_.Create(linked_account, {}));
  // Made also for an account without a user: it then matches nothing and is logged.
  return support::KeepReference(users_coll_, linked_account.user_id, RefChange::kAddToSet,
                                "linkedAccounts", linked_account.id,
                                {now, linked_account.created_by_user_id}, kLinkedAccountsAddToUser);
}

absl::Status MongoLinkedAccountsDAO::DeleteSoftlyByID(const std::string& id,
                                                      const std::string& deleted_by_user_id) {
  // The caller gives just the account id, so the user to update is taken from the stored record
  // that the deletion returns, along with the deletion time.
  ASSIGN_OR_RETURN(const RecordStore<model::LinkedAccount>::SoftDeleted deleted,
                   store_.DeleteSoftly(id, deleted_by_user_id));
  return support::KeepReference(users_coll_, deleted.stored.user_id, RefChange::kPull,
                                "linkedAccounts", id, {deleted.at, deleted_by_user_id},
                                kRemoveFromUser);
}

absl::StatusOr<std::vector<model::LinkedAccount>> MongoLinkedAccountsDAO::FindAllWhere(
    const dao::LinkedAccountFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  if (filter.identity_provider) query.Equal("idp", *filter.identity_provider);
  if (filter.user_id) query.Equal("user", *filter.user_id);
  return store_.List(query.Build(), projection);
}

absl::StatusOr<model::LinkedAccount> MongoLinkedAccountsDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoLinkedAccountsDAO::Update(model::LinkedAccount& linked_account) {
  // The checks run before the write: the references must exist, the account must be stored, and
  // its user must be the same. Passing a different user would leave the old user's set naming the
  // account and the new one's without it.
  RETURN_IF_ERROR(support::CheckReferences(store_.db(), linked_account));
  ASSIGN_OR_RETURN(const model::LinkedAccount stored, store_.FindByID(linked_account.id));
  if (stored.user_id != linked_account.user_id) {
    return absl::InvalidArgumentError("Changing the user of a linked account is not supported");
  }
  // Both options are off because the reference check and the lookup were just made above.
  return store_.Update(linked_account, {.check_references = false, .look_up_first = false})
      .status();
}

absl::StatusOr<model::LinkedAccount> MongoLinkedAccountsDAO::FindByIdentity(
    const std::string& identity_provider, const std::string& provider_user_id) {
  Query query;
  query.LiveOnly();
  // The key is the provider and the provider's user id joined by a colon, for example "idp1:42".
  // MarkSignIn stores its argument as given, so its callers must pass this same form for the
  // account to be found here.
  query.Equal("signIn", identity_provider + ":" + provider_user_id);
  // Several live accounts may carry the same key. The most recently updated one comes first, and
  // the higher "_id" decides between equal times, so the choice is stable.
  ASSIGN_OR_RETURN(std::vector<model::LinkedAccount> found,
                   store_.List(query.Build(), {}, Document{{"updatedAt", -1}, {"_id", -1}}));
  if (found.empty()) return dao::ErrNotFound();
  // An element of a local vector is not moved implicitly on return, so without std::move the
  // account would be copied.
  return std::move(found.front());
}

absl::Status MongoLinkedAccountsDAO::MarkSignIn(const std::string& id, const std::string& sign_in) {
  Query query;
  query.LiveOnly();
  query.Equal("_id", id);
  // Sets "signIn" alone and leaves "updatedAt" as it was, so marking a sign-in does not change the
  // order FindByIdentity chooses by.
  ASSIGN_OR_RETURN(UpdateResult marked,
                   store_.collection().UpdateOne(
                       query.Build(), Document{{"$set", Document{{"signIn", sign_in}}}}));
  // An account marked deleted answers the same as an unknown id. The test is on matched documents,
  // so writing the value already stored still succeeds.
  if (marked.matched == 0) return dao::ErrNotFound();
  return absl::OkStatus();
}

}  // namespace vornal::mongo
