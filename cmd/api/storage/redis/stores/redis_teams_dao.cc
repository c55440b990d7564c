/*
 * Answers team reads and writes by passing each call on to the record cache together with the
 * wrapped store, so the order of store access, caching and eviction is settled in the cache and
 * none of it here.
 */
#include "cmd/api/storage/redis/stores/redis_teams_dao.h"

#include <utility>

namespace vornal::redis {

RedisTeamsDAO::RedisTeamsDAO(Client& client, std::unique_ptr<dao::TeamsDAO> target)
    : target_(std::move(target)), cache_(client, CacheKind{"team", "teams"}) {}

absl::Status RedisTeamsDAO::Create(model::Team& team) { return cache_.Create(*target_, team); }

absl::Status RedisTeamsDAO::DeleteSoftlyByID(const std::string& id,
                                             const std::string& deleted_by_user_id) {
  return cache_.DeleteSoftlyByID(*target_, id, deleted_by_user_id);
}

absl::StatusOr<std::vector<model::Team>> RedisTeamsDAO::FindAllWhere(
    const dao::TeamFilter& filter) {
  // The lambda holds `filter` by reference, so it may run only before this call returns.
  return cache_.CacheList([this, &filter]() { return target_->FindAllWhere(filter); },
                          /*partial=*/false);
}

absl::StatusOr<model::Team> RedisTeamsDAO::FindByID(const std::string& id) {
  return cache_.FindByID(*target_, id);
}

absl::Status RedisTeamsDAO::Update(model::Team& team) { return cache_.Update(*target_, team); }

}  // namespace vornal::redis
