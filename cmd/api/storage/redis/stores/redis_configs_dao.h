#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_CONFIGS_DAO_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_CONFIGS_DAO_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/stores/record_cache.h"

namespace vornal::redis {

// The ConfigsDAO of the process: `target` (the MongoDB store) behind the Redis read-through
// cache of record_cache.h, under the keys m:config:<id>. FindByID is served from the cache;
// Create writes through, FindByHash re-caches what it finds. A configuration refers to no
// record by relation tag, so nothing else is evicted; a delete removes only its own entry.
//
// Thread-safety: shared by every task. Owns `target`; REQUIRES: `client` outlives it.
class RedisConfigsDAO : public dao::ConfigsDAO {
 public:
  RedisConfigsDAO(Client& client, std::unique_ptr<dao::ConfigsDAO> target);

  absl::Status Create(model::Config& config) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<model::Config> FindByHash(const util::List<std::uint8_t>& hash) override;
  absl::StatusOr<model::Config> FindByID(const std::string& id) override;
  // Passed through: configurations are never changed, so nothing cached can be stale.
  absl::StatusOr<std::vector<model::Config>> FindAllByFileID(const std::string& file_id) override;
  absl::StatusOr<bool> ExistsByFileIDAndAgentIDs(
      const std::string& file_id, const std::vector<std::string>& agent_ids) override;

 private:
  Client& client_;
  const std::unique_ptr<dao::ConfigsDAO> target_;
  const RecordCache<model::Config> cache_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_CONFIGS_DAO_H_
