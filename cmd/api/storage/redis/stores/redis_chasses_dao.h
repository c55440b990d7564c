#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_CHASSES_DAO_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_CHASSES_DAO_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/stores/record_cache.h"

namespace vornal::redis {

// The ChassesDAO of the process: `target` (the MongoDB store) behind the Redis read-through
// cache of record_cache.h, under the keys m:chassis:<id>. FindByID is served from the cache;
// Create, Update and DeleteSoftlyByID write through and evict what the record refers to;
// FindAllWhere re-caches the records it answers when no projection is given.
//
// Thread-safety: shared by every task. Owns `target`; REQUIRES: `client` outlives it.
class RedisChassesDAO : public dao::ChassesDAO {
 public:
  RedisChassesDAO(Client& client, std::unique_ptr<dao::ChassesDAO> target);

  absl::Status Create(model::Chassis& chassis) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Chassis>> FindAllWhere(
      const dao::ChassisFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Chassis> FindByID(const std::string& id) override;
  absl::Status Update(model::Chassis& chassis) override;

 private:
  const std::unique_ptr<dao::ChassesDAO> target_;
  const RecordCache<model::Chassis> cache_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_CHASSES_DAO_H_
