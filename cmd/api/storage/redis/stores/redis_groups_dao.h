#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_GROUPS_DAO_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_GROUPS_DAO_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/stores/record_cache.h"

namespace vornal::redis {

// The GroupsDAO of the process: `target` (the MongoDB store) behind the Redis read-through
// cache of record_cache.h, under the keys m:group:<id>. FindByID is served from the cache;
// Create, Update and DeleteSoftlyByID write through and evict what the record refers to;
// FindAllWhere re-caches the records it answers when no projection is given.
//
// Thread-safety: shared by every task. Owns `target`; REQUIRES: `client` outlives it.
class RedisGroupsDAO : public dao::GroupsDAO {
 public:
  RedisGroupsDAO(Client& client, std::unique_ptr<dao::GroupsDAO> target);

  absl::Status Create(model::Group& group) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Group>> FindAllWhere(
      const dao::GroupFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Group> FindByID(const std::string& id) override;
  absl::Status Update(model::Group& group) override;

 private:
  const std::unique_ptr<dao::GroupsDAO> target_;
  const RecordCache<model::Group> cache_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_GROUPS_DAO_H_
