#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_GROUPS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_GROUPS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// User groups in "groups". The store keeps a group in its parent's "children" and in the
// "groups" of its owner user and its members; the owned chassis, devices and facilities are
// listed by the stores of those records. Child groups are only touched by the delete, which
// takes their "parent" away.
//
// Writes are single-document operations without a transaction: a failure part-way through the
// reference upkeep leaves the steps before it in place and answers the failure.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoGroupsDAO : public dao::GroupsDAO {
 public:
  // Takes the collection handles only; NewGroupsDAO also ensures the indexes.
  explicit MongoGroupsDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Group& group) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Group>> FindAllWhere(
      const dao::GroupFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Group> FindByID(const std::string& id) override;
  absl::Status Update(model::Group& group) override;

 private:
  const Collection coll_;
  const Database& db_;
  const Collection users_coll_;
};

// Ends the process ("Failed ensuring group indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoGroupsDAO> NewGroupsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_GROUPS_STORE_H_
