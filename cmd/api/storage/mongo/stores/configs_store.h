#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_CONFIGS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_CONFIGS_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// Generated agent configurations in "configs", addressed by their content hash. A stored
// configuration never changes; the unique "hash_1" index (over deleted ones too) is the only
// guard against storing one twice.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoConfigsDAO : public dao::ConfigsDAO {
 public:
  // Takes the collection handle only; NewConfigsDAO also ensures the indexes.
  explicit MongoConfigsDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Config& config) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<model::Config> FindByHash(const util::List<std::uint8_t>& hash) override;
  absl::StatusOr<std::vector<model::Config>> FindAllByFileID(const std::string& file_id) override;
  // One look through the agent index, the first match ending it.
  absl::StatusOr<bool> ExistsByFileIDAndAgentIDs(
      const std::string& file_id, const std::vector<std::string>& agent_ids) override;
  absl::StatusOr<model::Config> FindByID(const std::string& id) override;

 private:
  const Database& db_;
  const Collection coll_;
};

// Ends the process ("Failed ensuring config indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoConfigsDAO> NewConfigsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_CONFIGS_STORE_H_
