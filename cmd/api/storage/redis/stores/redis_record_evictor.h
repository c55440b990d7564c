#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_RECORD_EVICTOR_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_RECORD_EVICTOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/redis/client.h"

namespace vornal::redis {

// Removes cache entries of records that a store without a cache of its own has changed in
// MongoDB (a fan-profile delete clearing devices, a team hand-over, a facility joining its
// group's list), so that the next read goes to MongoDB rather than answering the old copy
// until it expires.
//
// Best effort: the MongoDB write has happened and is what counts, so a Redis failure is
// logged ("Failed evicting records from cache") and never reported to the store.
//
// Thread-safety: no state of its own; shared by every task. REQUIRES: `client` outlives it.
class RedisRecordEvictor : public dao::CachedRecordEvictor {
 public:
  explicit RedisRecordEvictor(Client& client);

  // Invalidates KeyForModel(kind, id) for every identifier (cache_internal::QueueInvalidation:
  // a cache write whose read began before cannot land after), in one exchange.
  void Evict(std::string_view kind, const std::vector<std::string>& ids) override;

 private:
  Client& client_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_REDIS_RECORD_EVICTOR_H_
