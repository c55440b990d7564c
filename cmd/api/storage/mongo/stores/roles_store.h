#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_ROLES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_ROLES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/roles_dao.h"
#include "cmd/api/storage/model/role.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The roles users can hold, in "roles". Written by the catalogue import; no indexes, no
// relations to keep, no delete. Listings take every document, marked deleted or not.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoRolesDAO : public dao::RolesDAO {
 public:
  explicit MongoRolesDAO(const Database& db);

  absl::Status Create(model::Role& role) override;
  absl::StatusOr<std::vector<model::Role>> FindAll() override;
  absl::StatusOr<std::vector<model::Role>> FindAllWhere(const dao::RoleFilter& filter) override;
  absl::StatusOr<model::Role> FindByID(const std::string& id) override;
  absl::Status Update(model::Role& role) override;

 private:
  const RecordStore<model::Role> store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoRolesDAO> NewRolesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_ROLES_STORE_H_
