/*
 * Connects the chassis store to the record cache: four of the methods hand the store to the cache,
 * which calls it as needed, and the list query hands over a closure instead. No method touches
 * Redis itself.
 */
#include "cmd/api/storage/redis/stores/redis_chasses_dao.h"

#include <utility>

namespace vornal::redis {

RedisChassesDAO::RedisChassesDAO(Client& client, std::unique_ptr<dao::ChassesDAO> target)
    : target_(std::move(target)), cache_(client, CacheKind{"chassis", "chasses"}) {}

absl::Status RedisChassesDAO::Create(model::Chassis& chassis) {
  return cache_.Create(*target_, chassis);
}

absl::Status RedisChassesDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  return cache_.DeleteSoftlyByID(*target_, id, deleted_by_user_id);
}

absl::StatusOr<std::vector<model::Chassis>> RedisChassesDAO::FindAllWhere(
    const dao::ChassisFilter& filter, const dao::Projection& projection) {
  // The closure refers to the caller's arguments, so it must run before this call returns. A
  // projection marks the records as partial, so that incomplete ones are not cached as whole.
  return cache_.CacheList(
      [this, &filter, &projection]() { return target_->FindAllWhere(filter, projection); },
      /*partial=*/!projection.empty());
}

absl::StatusOr<model::Chassis> RedisChassesDAO::FindByID(const std::string& id) {
  return cache_.FindByID(*target_, id);
}

absl::Status RedisChassesDAO::Update(model::Chassis& chassis) {
  return cache_.Update(*target_, chassis);
}

}  // namespace vornal::redis
