#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_ACTIONS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_ACTIONS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/actions_dao.h"
#include "cmd/api/storage/model/action.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// Actions in "actions". An action keeps no update time and no reference sets: its devices
// must exist when it is created and are never told about it. A delete marks the document
// without reading it first.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoActionsDAO : public dao::ActionsDAO {
 public:
  // Takes the collection handle only; NewActionsDAO also ensures the indexes.
  explicit MongoActionsDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Action& action) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Action>> FindAll() override;
  absl::StatusOr<std::vector<model::Action>> FindAllWhere(const model::Action* example) override;
  absl::StatusOr<model::Action> FindByID(const std::string& id) override;

 private:
  const Database& db_;
  const Collection coll_;
};

// Ends the process ("Failed ensuring action indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoActionsDAO> NewActionsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_ACTIONS_STORE_H_
