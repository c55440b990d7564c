/*
 * Routes configuration calls either through the record cache or straight to the store. Creation
 * and the single-record finders use the cache, the two file queries bypass it, and deletion
 * combines a store call with a direct Redis removal.
 */
#include "cmd/api/storage/redis/stores/redis_configs_dao.h"

#include <utility>

#include "pkg/log/log.h"

namespace vornal::redis {

RedisConfigsDAO::RedisConfigsDAO(Client& client, std::unique_ptr<dao::ConfigsDAO> target)
    : client_(client), target_(std::move(target)), cache_(client, CacheKind{"config", "configs"}) {}

absl::Status RedisConfigsDAO::Create(model::Config& config) {
  return cache_.Create(*target_, config);
}

absl::Status RedisConfigsDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  if (absl::Status status = target_->DeleteSoftlyByID(id, deleted_by_user_id); !status.ok()) {
    return status;
  }
  // Runs only after the store has accepted the delete, so a refused delete leaves the entry alone.
  // A failed removal is logged and not returned, since the delete itself has taken place.
  if (absl::StatusOr<int64_t> removed = client_.Del(cache_.Key(id)); !removed.ok()) {
    log::Error("Failed removing config from cache", {{"error", removed.status()}});
  }
  return absl::OkStatus();
}

absl::StatusOr<model::Config> RedisConfigsDAO::FindByHash(const util::List<std::uint8_t>& hash) {
  // Entries are keyed by id, so a search by hash has to ask the store.
  return cache_.Recache([this, &hash]() { return target_->FindByHash(hash); });
}

absl::StatusOr<model::Config> RedisConfigsDAO::FindByID(const std::string& id) {
  return cache_.FindByID(*target_, id);
}

absl::StatusOr<std::vector<model::Config>> RedisConfigsDAO::FindAllByFileID(
    const std::string& file_id) {
  return target_->FindAllByFileID(file_id);
}

absl::StatusOr<bool> RedisConfigsDAO::ExistsByFileIDAndAgentIDs(
    const std::string& file_id, const std::vector<std::string>& agent_ids) {
  return target_->ExistsByFileIDAndAgentIDs(file_id, agent_ids);
}

}  // namespace vornal::redis
