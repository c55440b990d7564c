#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_TEAMS_DAO_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_TEAMS_DAO_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/stores/record_cache.h"

namespace vornal::redis {

// The TeamsDAO of the process: `target` (the MongoDB store) behind the Redis read-through
// cache of record_cache.h, under the keys m:team:<id>. FindByID is served from the cache;
// Create, Update and DeleteSoftlyByID write through and evict what the record refers to;
// FindAllWhere re-caches every record it answers.
//
// Thread-safety: shared by every task. Owns `target`; REQUIRES: `client` outlives it.
class RedisTeamsDAO : public dao::TeamsDAO {
 public:
  RedisTeamsDAO(Client& client, std::unique_ptr<dao::TeamsDAO> target);

  absl::Status Create(model::Team& team) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Team>> FindAllWhere(const dao::TeamFilter& filter) override;
  absl::StatusOr<model::Team> FindByID(const std::string& id) override;
  absl::Status Update(model::Team& team) override;

 private:
  const std::unique_ptr<dao::TeamsDAO> target_;
  const RecordCache<model::Team> cache_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_TEAMS_DAO_H_
