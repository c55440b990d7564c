/*
 * Puts a record cache in front of another GroupsDAO: the methods pass the owned target to the
 * shared RecordCache, which holds the caching logic.
 */
#include "cmd/api/storage/redis/stores/redis_groups_dao.h"

#include <utility>

namespace vornal::redis {

RedisGroupsDAO::RedisGroupsDAO(Client& client, std::unique_ptr<dao::GroupsDAO> target)
    : target_(std::move(target)), cache_(client, CacheKind{"group", "groups"}) {}

absl::Status RedisGroupsDAO::Create(model::Group& group) { return cache_.Create(*target_, group); }

absl::Status RedisGroupsDAO::DeleteSoftlyByID(const std::string& id,
                                              const std::string& deleted_by_user_id) {
  return cache_.DeleteSoftlyByID(*target_, id, deleted_by_user_id);
}

absl::StatusOr<std::vector<model::Group>> RedisGroupsDAO::FindAllWhere(
    const dao::GroupFilter& filter, const dao::Projection& projection) {
  // The callback borrows the filter and projection by reference, so it must not be kept beyond
  // this call. A projection may leave fields out, so its records are flagged partial and must not
  // be cached as whole ones.
  return cache_.CacheList(
      [this, &filter, &projection]() { return target_->FindAllWhere(filter, projection); },
      /*partial=*/!projection.empty());
}

absl::StatusOr<model::Group> RedisGroupsDAO::FindByID(const std::string& id) {
  return cache_.FindByID(*target_, id);
}

absl::Status RedisGroupsDAO::Update(model::Group& group) { return cache_.Update(*target_, group); }

}  // namespace vornal::redis
