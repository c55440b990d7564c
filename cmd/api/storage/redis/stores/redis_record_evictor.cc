/*
 * Queues one invalidation per non-empty identifier and sends them together, logging a failure
 * instead of returning it.
 */
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"

#include "absl/status/status.h"
#include "cmd/api/storage/redis/key_for_model.h"
#include "cmd/api/storage/redis/stores/record_cache.h"
#include "pkg/log/log.h"

namespace vornal::redis {

RedisRecordEvictor::RedisRecordEvictor(Client& client) : client_(client) {}

void RedisRecordEvictor::Evict(std::string_view kind, const std::vector<std::string>& ids) {
  Pipeline pipeline = client_.NewPipeline();
  for (const std::string& id : ids) {
    if (!id.empty()) cache_internal::QueueInvalidation(pipeline, KeyForModel(kind, id));
  }
  if (absl::Status status = pipeline.Exec().status(); !status.ok()) {
    // The count is that of the identifiers passed in, empty ones included: {"a", "", "b"} queues
    // two invalidations but logs 3.
    log::Error("Failed evicting records from cache",
               {{"error", status}, {"kind", kind}, {"count", ids.size()}});
  }
}

}  // namespace vornal::redis
