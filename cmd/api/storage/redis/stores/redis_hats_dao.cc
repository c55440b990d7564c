/*
 * Puts a record cache in front of another HatsDAO, adding no logic of its own beyond the cache's
 * settings and the partial flag for lists.
 */
#include "cmd/api/storage/redis/stores/redis_hats_dao.h"

#include <utility>

namespace vornal::redis {

RedisHatsDAO::RedisHatsDAO(Client& client, std::unique_ptr<dao::HatsDAO> target)
    : target_(std::move(target)),
      cache_(client, CacheKind{"hat", "hats", /*log_previous_not_found=*/false}) {}

absl::Status RedisHatsDAO::Create(model::Hat& hat) { return cache_.Create(*target_, hat); }

absl::Status RedisHatsDAO::DeleteSoftlyByID(const std::string& id,
                                            const std::string& deleted_by_user_id) {
  return cache_.DeleteSoftlyByID(*target_, id, deleted_by_user_id);
}

absl::StatusOr<std::vector<model::Hat>> RedisHatsDAO::FindAllWhere(
    const dao::HatFilter& filter, const dao::Projection& projection) {
  // An empty projection gives partial = false, and one that names a field gives true, which keeps
  // incomplete hats from being cached as whole records. The callback's references are valid only
  // during this call.
  return cache_.CacheList(
      [this, &filter, &projection]() { return target_->FindAllWhere(filter, projection); },
      /*partial=*/!projection.empty());
}

absl::StatusOr<model::Hat> RedisHatsDAO::FindByID(const std::string& id) {
  return cache_.FindByID(*target_, id);
}

absl::Status RedisHatsDAO::Update(model::Hat& hat) { return cache_.Update(*target_, hat); }

}  // namespace vornal::redis
