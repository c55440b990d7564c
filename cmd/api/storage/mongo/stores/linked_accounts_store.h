#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_LINKED_ACCOUNTS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_LINKED_ACCOUNTS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/model/linked_account.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Linked accounts, a user's identities at outside identity providers, in "linkedAccounts". A
// user has at most one linked account per provider, deleted ones included (the unique index
// "user_2" on user and provider). The store keeps the user's "linkedAccounts" set; a linked
// account never moves to another user.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoLinkedAccountsDAO : public dao::LinkedAccountsDAO {
 public:
  // Takes the collection handles only; NewLinkedAccountsDAO also ensures the indexes.
  explicit MongoLinkedAccountsDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::LinkedAccount& linked_account) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::LinkedAccount>> FindAllWhere(
      const dao::LinkedAccountFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::LinkedAccount> FindByID(const std::string& id) override;
  // InvalidArgument "Changing the user of a linked account is not supported" when the record
  // names another user than the stored one; nothing is written then.
  absl::Status Update(model::LinkedAccount& linked_account) override;
  absl::StatusOr<model::LinkedAccount> FindByIdentity(const std::string& identity_provider,
                                                      const std::string& provider_user_id) override;
  absl::Status MarkSignIn(const std::string& id, const std::string& sign_in) override;

 private:
  const RecordStore<model::LinkedAccount> store_;
  const Collection users_coll_;
};

// Ends the process ("Failed ensuring linked account indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoLinkedAccountsDAO> NewLinkedAccountsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_LINKED_ACCOUNTS_STORE_H_
