#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_USERS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_USERS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// User accounts in "users". E-mail addresses (when they are texts, the empty one included) and
// user names are unique over every document of the collection, marked deleted or not, so a
// name stays taken for good. The password hash is stored with the account; the record keeps
// it out of every JSON form. The user's reference lists are written by the stores of the
// records they name; this store writes only its own documents.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoUsersDAO : public dao::UsersDAO {
 public:
  // Takes the collection only; NewUsersDAO also ensures the indexes.
  explicit MongoUsersDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::User& user) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<model::User> FindByEmail(const std::string& email) override;
  absl::StatusOr<model::User> FindByID(const std::string& id) override;
  absl::StatusOr<model::User> FindByUsername(const std::string& username) override;
  absl::Status Update(model::User& user) override;
  absl::StatusOr<bool> SetEmailConfirmed(const std::string& id) override;

 private:
  const RecordStore<model::User> store_;
};

// Ends the process ("Failed ensuring user indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoUsersDAO> NewUsersDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_USERS_STORE_H_
