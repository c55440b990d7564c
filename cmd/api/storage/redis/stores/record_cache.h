#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_RECORD_CACHE_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_RECORD_CACHE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/metadata/relations.h"
#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/key_for_model.h"
#include "cmd/api/storage/redis/pipeline.h"
#include "cmd/api/storage/redis/stores/record_hash.h"

namespace vornal::redis {

// How long a cached record lives after it was last written to the cache.
inline constexpr absl::Duration kRecordCacheLifetime = absl::Seconds(60);

// The words of one cached kind in its keys and log lines.
struct CacheKind {
  std::string_view word;    // key kind and singular in messages: "chassis", "device"
  std::string_view plural;  // in messages about lists: "chasses", "devices"
  // Whether a failed look-up of the previous version after an update is logged also when
  // the record was not found.
  bool log_previous_not_found = true;
};

namespace cache_internal {

// Logs `message` at error level with the failure in the field "error".
void LogFailure(std::string_view message, const absl::Status& error);

// Queues DEL of the entries of the records that `record` refers to, by its relation tags:
// single references that are set, then every identifier of its reference lists. A reader
// error is returned; deletions queued before it stay queued.
template <model::Record R>
absl::Status QueueReferencedEvictions(Pipeline& pipeline, const R& record) {
  absl::StatusOr<std::vector<metadata::BelongsTo>> belongs = metadata::GetBelongsTos(record);
  if (!belongs.ok()) return belongs.status();
  for (const metadata::BelongsTo& reference : *belongs) {
    if (!reference.id.empty()) pipeline.Del(KeyForModel(reference.target, reference.id));
  }
  absl::StatusOr<std::vector<metadata::HasMany>> lists = metadata::GetHasMany(record);
  if (!lists.ok()) return lists.status();
  for (const metadata::HasMany& list : *lists) {
    for (const std::string& id : list.ids) {
      if (!id.empty()) pipeline.Del(KeyForModel(list.target, id));
    }
  }
  return absl::OkStatus();
}

}  // namespace cache_internal

// The read-through cache of one record kind in Redis, in front of the MongoDB store of the
// same contract (`Target`: any store with that kind's FindByID, Create, Update and
// DeleteSoftlyByID). The per-kind stores (RedisChassesDAO, ...) pass each operation here.
//
// Each record is one hash (record_hash.h) under KeyForModel(kind, id) that lives
// kRecordCacheLifetime after its last write. MongoDB is authoritative: a write goes to the
// target first and only the target's errors reach the caller; nothing is cached when the
// target fails. Redis failures are logged and never fail an operation. Besides expiry, the
// cache keeps itself right by re-caching every record it writes and by evicting the records
// that the written record refers to (their reference lists change along with it in MongoDB).
//
// Every write to Redis is one pipeline: a batch, not a transaction. A reader that comes
// between the DEL and the HMSET of a concurrent write finds no entry and reads MongoDB.
//
// Thread-safety: no state of its own; shared by every task. REQUIRES: `client` outlives it.
template <model::Record R>
class RecordCache {
 public:
  RecordCache(Client& client, CacheKind kind) : client_(client), kind_(kind) {}

  std::string Key(std::string_view id) const { return KeyForModel(kind_.word, id); }

  // The entry if there is one (decoded, or the decoding error: MongoDB is not asked then);
  // otherwise the target's answer, which is cached when it is a record. Errors of the target
  // (ErrNotFound included) are returned unchanged and nothing is cached for them.
  template <typename Target>
  absl::StatusOr<R> FindByID(Target& target, const std::string& id) const {
    absl::StatusOr<std::map<std::string, std::string>> fields = client_.HGetAll(Key(id));
    if (!fields.ok()) {
      cache_internal::LogFailure(Message("Failed looking up ", " in cache"), fields.status());
    } else if (!fields->empty()) {
      R record;
      record.id = id;
      if (absl::Status status = marshal(*fields, record); !status.ok()) return status;
      return record;
    }
    absl::StatusOr<R> found = target.FindByID(id);
    if (found.ok()) CacheOne(*found);
    return found;
  }

  // Passes `find` (a call of the target answering one record) through and caches its record.
  template <typename Find>
  absl::StatusOr<R> Recache(Find&& find) const {
    absl::StatusOr<R> found = find();
    if (found.ok()) CacheOne(*found);
    return found;
  }

  // Caches every record of a list answered without projection, in one exchange. Records read
  // with a projection are partial and are never cached.
  void CacheList(const absl::StatusOr<std::vector<R>>& found, bool partial) const {
    if (!found.ok() || partial) return;
    Pipeline pipeline = client_.NewPipeline();
    for (const R& record : *found) Store(pipeline, record);
    if (absl::Status status = pipeline.Exec().status(); !status.ok()) {
      cache_internal::LogFailure(Message("Failed caching ", "", true), status);
    }
  }

  template <typename Target>
  absl::Status Create(Target& target, R& record) const {
    if (absl::Status status = target.Create(record); !status.ok()) return status;
    Pipeline pipeline = client_.NewPipeline();
    // As the target left it: with its new identifier and times.
    Store(pipeline, record);
    if (absl::Status status = cache_internal::QueueReferencedEvictions(pipeline, record);
        !status.ok()) {
      cache_internal::LogFailure("Failed evicting related records from cache", status);
    }
    Execute(pipeline, "Failed caching ", "");
    return absl::OkStatus();
  }

  template <typename Target>
  absl::Status Update(Target& target, R& record) const {
    if (absl::Status status = target.Update(record); !status.ok()) return status;
    // Read after the write: the entry from before the update when there is one, else the
    // version just stored (and this read caches it).
    const std::optional<R> previous =
        Previous(FindByID(target, record.id), kind_.log_previous_not_found);
    Pipeline pipeline = client_.NewPipeline();
    Store(pipeline, record);
    absl::Status evicted = absl::OkStatus();
    if (previous.has_value()) {
      evicted = cache_internal::QueueReferencedEvictions(pipeline, *previous);
    }
    if (evicted.ok()) evicted = cache_internal::QueueReferencedEvictions(pipeline, record);
    if (!evicted.ok()) {
      cache_internal::LogFailure(
          "Failed evicting newly referenced/dereferenced foreign keys from cache", evicted);
    }
    Execute(pipeline, "Failed caching ", "");
    return absl::OkStatus();
  }

  // After a write of some fields of the record `id` (the caller's copy may be stale in the
  // others): the entry is replaced by the record read back from the target, or dropped when that
  // read fails. The written fields are no references whose other side the cache holds.
  template <typename Target>
  void Refresh(Target& target, const std::string& id) const {
    absl::StatusOr<R> found = target.FindByID(id);
    if (found.ok()) {
      CacheOne(*found);
      return;
    }
    cache_internal::LogFailure(Message("Failed looking up updated ", ""), found.status());
    Pipeline pipeline = client_.NewPipeline();
    pipeline.Del(Key(id));
    Execute(pipeline, "Failed evicting ", " from cache");
  }

  // A write of some fields that may include references (`write`, the target's call): after it
  // succeeds, the records that the previous version and `record` refer to are evicted, and the
  // entry is replaced by the record read back from the target (dropped when that read fails).
  template <typename Target, typename Write>
  absl::Status UpdateKeys(Target& target, const R& record, Write&& write) const {
    if (absl::Status status = write(); !status.ok()) return status;
    const std::optional<R> previous =
        Previous(FindByID(target, record.id), kind_.log_previous_not_found);
    Pipeline pipeline = client_.NewPipeline();
    absl::Status evicted = absl::OkStatus();
    if (previous.has_value()) {
      evicted = cache_internal::QueueReferencedEvictions(pipeline, *previous);
    }
    if (evicted.ok()) evicted = cache_internal::QueueReferencedEvictions(pipeline, record);
    if (!evicted.ok()) {
      cache_internal::LogFailure(
          "Failed evicting newly referenced/dereferenced foreign keys from cache", evicted);
    }
    Execute(pipeline, "Failed evicting related records of ", " from cache");
    Refresh(target, record.id);
    return absl::OkStatus();
  }

  template <typename Target>
  absl::Status DeleteSoftlyByID(Target& target, const std::string& id,
                                const std::string& deleted_by_user_id) const {
    if (absl::Status status = target.DeleteSoftlyByID(id, deleted_by_user_id); !status.ok()) {
      // The error may come after the record itself was marked deleted (a store that then fails
      // on a reference): the entry is dropped so that readers see what MongoDB holds.
      Pipeline pipeline = client_.NewPipeline();
      pipeline.Del(Key(id));
      Execute(pipeline, "Failed evicting ", " from cache");
      return status;
    }
    const std::optional<R> previous = Previous(FindByID(target, id), false);
    Pipeline pipeline = client_.NewPipeline();
    pipeline.Del(Key(id));
    if (previous.has_value()) {
      cache_internal::QueueReferencedEvictions(pipeline, *previous).IgnoreError();
    }
    Execute(pipeline, "Failed evicting ", " from cache");
    return absl::OkStatus();
  }

 private:
  // Queues DEL, HMSET and EXPIRE of the record's entry. The DEL first, so that a field the
  // new version leaves out (false, empty, unset) does not survive from an older one.
  void Store(Pipeline& pipeline, const R& record) const {
    const HashFields fields = unmarshal(record);
    const std::string key = Key(record.id);
    pipeline.Del(key);
    // Never empty for the cached kinds, which always write their creation time.
    if (fields.empty()) return;
    pipeline.HMSet(key, fields).Expire(key, kRecordCacheLifetime);
  }

  void CacheOne(const R& record) const {
    Pipeline pipeline = client_.NewPipeline();
    Store(pipeline, record);
    Execute(pipeline, "Failed caching ", "");
  }

  // Runs the pipeline; a failure is logged as `before` + kind word + `after`.
  void Execute(Pipeline& pipeline, std::string_view before, std::string_view after) const {
    if (absl::Status status = pipeline.Exec().status(); !status.ok()) {
      cache_internal::LogFailure(Message(before, after), status);
    }
  }

  // The previous version read after a write, or nullopt (logged unless it was not found and
  // `log_not_found` is false).
  std::optional<R> Previous(absl::StatusOr<R> found, bool log_not_found) const {
    if (found.ok()) return *std::move(found);
    if (log_not_found || !dao::IsErrNotFound(found.status())) {
      cache_internal::LogFailure(Message("Failed looking up previous ", ""), found.status());
    }
    return std::nullopt;
  }

  // `before` + the kind word (or its plural) + `after`.
  std::string Message(std::string_view before, std::string_view after, bool plural = false) const {
    std::string text(before);
    text.append(plural ? kind_.plural : kind_.word);
    text.append(after);
    return text;
  }

  Client& client_;
  const CacheKind kind_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_RECORD_CACHE_H_
