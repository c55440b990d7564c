#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_FILE_GROUPS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_FILE_GROUPS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/file_groups_dao.h"
#include "cmd/api/storage/model/file_group.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// File groups in "fileGroups". A group names files of the file store; each must exist in
// "fs.files" when the group is written, and neither side is changed when the other is, so a
// group keeps naming a file that was deleted after it.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoFileGroupsDAO : public dao::FileGroupsDAO {
 public:
  // Takes the collection handle only; NewFileGroupsDAO also ensures the indexes.
  explicit MongoFileGroupsDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::FileGroup& file_group) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::FileGroup>> FindAllWhere(
      const dao::FileGroupFilter& filter) override;
  absl::StatusOr<model::FileGroup> FindByID(const std::string& id) override;
  absl::Status Update(model::FileGroup& file_group) override;

 private:
  const Database& db_;
  const Collection coll_;
};

// Ends the process ("Failed ensuring file group indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoFileGroupsDAO> NewFileGroupsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_FILE_GROUPS_STORE_H_
