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

// Devices' entries (RedisDevicesDAO), for readers of them elsewhere.
inline constexpr CacheKind kDeviceCacheKind{"device", "devices"};

// The key of the entry of record `id` of `kind`.
inline std::string CacheKey(const CacheKind& kind, std::string_view id) {
  return KeyForModel(kind.word, id);
}

// For a caller that watches many entries and reads a record itself only when its entry changed
// or went: queues on `pipeline` the read of one field of the entry at `key`; CachedFieldOf
// decodes its reply into the field's value ("" when the record holds none), or nullopt when
// there is no entry (expired, evicted, invalidated, never cached) or the reply is not one.
void QueueCachedFieldRead(Pipeline& pipeline, const std::string& key, std::string_view field);
std::optional<std::string> CachedFieldOf(const Reply& reply);

namespace cache_internal {

// How long an entry's generation (below) outlives the invalidation that set it. A cache write
// whose MongoDB read began longer ago than this (less a margin) is dropped: the generation it
// compares against may have come and gone meanwhile.
inline constexpr absl::Duration kGenerationLifetime = kRecordCacheLifetime;

// Logs `message` at error level with the failure in the field "error".
void LogFailure(std::string_view message, const absl::Status& error);

// The key of the generation of the entry `key`: "g:" + key, apart from every record key.
std::string GenerationKey(std::string_view key);

// Queues the invalidation of the entry `key` after a write to its record in MongoDB: DEL of
// the entry, and a new random generation (kGenerationLifetime), so that no cache write whose
// MongoDB read began before can land after (see WriteGuard).
void QueueInvalidation(Pipeline& pipeline, std::string_view key);

// What a cache write is checked against, taken before the MongoDB call whose answer it caches:
// the entry's generation then (empty: none), and the server's clock. The write lands only if
// the generation is still the same (no invalidation since), and only within
// kGenerationLifetime of `taken` (so that "none" cannot hide one that came and expired).
struct WriteGuard {
  std::string key;         // the entry; empty when the record was not known beforehand
  std::string generation;  // empty: none
  std::string seconds;     // TIME, taken with the generation
  std::string micros;
};

// The guard of the entry `key` (empty: a record not known yet, whose write then requires that
// it has no generation at all): one exchange of GET and TIME.
absl::StatusOr<WriteGuard> TakeGuard(Client& client, std::string_view key);

// Invalidates the entry `key` (as QueueInvalidation) and answers the guard of the new
// generation, in one exchange: a refill read from MongoDB after this lands unless another
// invalidation comes first.
absl::StatusOr<WriteGuard> InvalidateForRefill(Client& client, std::string_view key);

// Queues the checked replacement of the entry `key` by `fields` (one script, atomic in Redis):
// the entry is replaced and given kRecordCacheLifetime only when `guard` holds. With
// `invalidates` (the caller has written the record), the entry is dropped and a new
// generation set in any case, after the check.
void QueueCheckedWrite(Pipeline& pipeline, std::string_view key, const WriteGuard& guard,
                       bool invalidates, const HashFields& fields);

// Queues the invalidation of the entries of the records that `record` refers to, by its relation
// tags: single references that are set, then every identifier of its reference lists. A reader
// error is returned; deletions queued before it stay queued.
template <model::Record R>
absl::Status QueueReferencedEvictions(Pipeline& pipeline, const R& record) {
  absl::StatusOr<std::vector<metadata::BelongsTo>> belongs = metadata::GetBelongsTos(record);
  if (!belongs.ok()) return belongs.status();
  for (const metadata::BelongsTo& reference : *belongs) {
    if (!reference.id.empty())
      QueueInvalidation(pipeline, KeyForModel(reference.target, reference.id));
  }
  absl::StatusOr<std::vector<metadata::HasMany>> lists = metadata::GetHasMany(record);
  if (!lists.ok()) return lists.status();
  for (const metadata::HasMany& list : *lists) {
    for (const std::string& id : list.ids) {
      if (!id.empty()) QueueInvalidation(pipeline, KeyForModel(list.target, id));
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
// An entry is never replaced by an older version than the one MongoDB holds past the
// writer's own call. Every write to MongoDB is followed by an invalidation of the entries it
// changed (the entry dropped and a new random generation set, here and in
// RedisRecordEvictor), and every cache write is checked against a guard taken before the
// MongoDB call whose answer it caches: it lands only if no invalidation came in between. So
// a copy read before a concurrent writer's change cannot be cached after that writer's
// invalidation; at worst it is cached before it, and the invalidation removes it. A record
// not known before its call (found by another key, created, listed) is cached only while it
// has no generation at all. The guard costs one more exchange before each cache write.
//
// Thread-safety: no state of its own; shared by every task. REQUIRES: `client` outlives it.
template <model::Record R>
class RecordCache {
 public:
  RecordCache(Client& client, CacheKind kind) : client_(client), kind_(kind) {}

  std::string Key(std::string_view id) const { return CacheKey(kind_, id); }

  // The entry if there is one (decoded, or the decoding error: MongoDB is not asked then);
  // otherwise the target's answer, which is cached when it is a record. Errors of the target
  // (ErrNotFound included) are returned unchanged and nothing is cached for them.
  template <typename Target>
  absl::StatusOr<R> FindByID(Target& target, const std::string& id) const {
    absl::StatusOr<std::map<std::string, std::string>> fields = client_.HGetAll(Key(id));
    if (!fields.ok()) {
      cache_internal::LogFailure(Message("Failed looking up ", " in cache"), fields.status());
      // Redis is failing: the answer is not cached, and Redis is not asked again.
      return target.FindByID(id);
    }
    if (!fields->empty()) {
      R record;
      record.id = id;
      if (absl::Status status = marshal(*fields, record); !status.ok()) return status;
      return record;
    }
    const absl::StatusOr<cache_internal::WriteGuard> guard =
        cache_internal::TakeGuard(client_, Key(id));
    absl::StatusOr<R> found = target.FindByID(id);
    if (found.ok()) CacheOne(guard, *found, /*invalidates=*/false);
    return found;
  }

  // Passes `find` (a call of the target that reads one record by another key) through and
  // caches its record.
  template <typename Find>
  absl::StatusOr<R> Recache(Find&& find) const {
    const absl::StatusOr<cache_internal::WriteGuard> guard = cache_internal::TakeGuard(client_, "");
    absl::StatusOr<R> found = find();
    if (found.ok()) CacheOne(guard, *found, /*invalidates=*/false);
    return found;
  }

  // Passes `write` (a call of the target that changes one record and answers it as it left it:
  // a reservation, its release) through, invalidates the record's entry and caches the answer.
  // `id` is the record's identifier when known before the call, else empty; a known record's
  // entry is invalidated also when the call fails (it may have written before failing).
  template <typename Write>
  absl::StatusOr<R> RecacheWrite(const std::string& id, Write&& write) const {
    const absl::StatusOr<cache_internal::WriteGuard> guard =
        cache_internal::TakeGuard(client_, id.empty() ? std::string() : Key(id));
    absl::StatusOr<R> written = write();
    if (written.ok()) {
      CacheOne(guard, *written, /*invalidates=*/true);
    } else if (!id.empty()) {
      Invalidate(id);
    }
    return written;
  }

  // Passes `find` (a listing of the target) through and caches every record of its answer
  // when it is whole, in one exchange. Records read with a projection (`partial`) are never
  // cached.
  template <typename Find>
  absl::StatusOr<std::vector<R>> CacheList(Find&& find, bool partial) const {
    if (partial) return find();
    const absl::StatusOr<cache_internal::WriteGuard> guard = cache_internal::TakeGuard(client_, "");
    absl::StatusOr<std::vector<R>> found = find();
    if (!found.ok() || found->empty()) return found;
    if (!guard.ok()) {
      cache_internal::LogFailure(Message("Failed caching ", "", true), guard.status());
      return found;
    }
    Pipeline pipeline = client_.NewPipeline();
    for (const R& record : *found) {
      cache_internal::QueueCheckedWrite(pipeline, Key(record.id), *guard, /*invalidates=*/false,
                                        unmarshal(record));
    }
    if (absl::Status status = pipeline.Exec().status(); !status.ok()) {
      cache_internal::LogFailure(Message("Failed caching ", "", true), status);
    }
    return found;
  }

  template <typename Target>
  absl::Status Create(Target& target, R& record) const {
    // A new record has no generation until someone else writes it.
    const absl::StatusOr<cache_internal::WriteGuard> guard = cache_internal::TakeGuard(client_, "");
    if (absl::Status status = target.Create(record); !status.ok()) return status;
    Pipeline pipeline = client_.NewPipeline();
    // As the target left it: with its new identifier and times.
    QueueWrite(pipeline, guard, record, /*invalidates=*/false);
    if (absl::Status status = cache_internal::QueueReferencedEvictions(pipeline, record);
        !status.ok()) {
      cache_internal::LogFailure("Failed evicting related records from cache", status);
    }
    Execute(pipeline, "Failed caching ", "");
    return absl::OkStatus();
  }

  template <typename Target>
  absl::Status Update(Target& target, R& record) const {
    const absl::StatusOr<cache_internal::WriteGuard> guard =
        cache_internal::TakeGuard(client_, Key(record.id));
    if (absl::Status status = target.Update(record); !status.ok()) return status;
    // Read after the write: the entry from before the update when there is one, else the
    // version just stored (and this read caches it).
    const std::optional<R> previous =
        Previous(FindByID(target, record.id), kind_.log_previous_not_found);
    Pipeline pipeline = client_.NewPipeline();
    QueueWrite(pipeline, guard, record, /*invalidates=*/true);
    QueueReferencedEvictions(pipeline, previous, record);
    Execute(pipeline, "Failed caching ", "");
    return absl::OkStatus();
  }

  // After a write of some fields of the record `id` (the caller's copy may be stale in the
  // others): the entry is invalidated, then replaced by the record read back from the target
  // unless another write invalidated it meanwhile; it stays dropped when that read fails. The
  // written fields are no references whose other side the cache holds.
  template <typename Target>
  void Refresh(Target& target, const std::string& id) const {
    // Invalidating before the read back, not after it, is what keeps a concurrent writer's
    // newer version: its invalidation then comes after ours and voids the refill.
    const absl::StatusOr<cache_internal::WriteGuard> guard =
        cache_internal::InvalidateForRefill(client_, Key(id));
    if (!guard.ok()) {
      cache_internal::LogFailure(Message("Failed evicting ", " from cache"), guard.status());
      return;
    }
    absl::StatusOr<R> found = target.FindByID(id);
    if (!found.ok()) {
      cache_internal::LogFailure(Message("Failed looking up updated ", ""), found.status());
      return;
    }
    CacheOne(guard, *found, /*invalidates=*/false);
  }

  // A write of some fields that may include references (`write`, the target's call): after it
  // succeeds, the records that the previous version and `record` refer to are evicted, and the
  // entry is refreshed as by Refresh.
  template <typename Target, typename Write>
  absl::Status UpdateKeys(Target& target, const R& record, Write&& write) const {
    if (absl::Status status = write(); !status.ok()) return status;
    const std::optional<R> previous =
        Previous(FindByID(target, record.id), kind_.log_previous_not_found);
    Pipeline pipeline = client_.NewPipeline();
    QueueReferencedEvictions(pipeline, previous, record);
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
      Invalidate(id);
      return status;
    }
    const std::optional<R> previous = Previous(FindByID(target, id), false);
    Pipeline pipeline = client_.NewPipeline();
    cache_internal::QueueInvalidation(pipeline, Key(id));
    if (previous.has_value()) {
      cache_internal::QueueReferencedEvictions(pipeline, *previous).IgnoreError();
    }
    Execute(pipeline, "Failed evicting ", " from cache");
    return absl::OkStatus();
  }

 private:
  // Invalidates the entry of `id` now (after a write that may have changed the record).
  void Invalidate(const std::string& id) const {
    Pipeline pipeline = client_.NewPipeline();
    cache_internal::QueueInvalidation(pipeline, Key(id));
    Execute(pipeline, "Failed evicting ", " from cache");
  }

  // Queues the invalidation of the records that the previous version of a written record (if
  // it was found) and its new version refer to; a failure is logged.
  void QueueReferencedEvictions(Pipeline& pipeline, const std::optional<R>& previous,
                                const R& record) const {
    absl::Status evicted = absl::OkStatus();
    if (previous.has_value()) {
      evicted = cache_internal::QueueReferencedEvictions(pipeline, *previous);
    }
    if (evicted.ok()) evicted = cache_internal::QueueReferencedEvictions(pipeline, record);
    if (!evicted.ok()) {
      cache_internal::LogFailure(
          "Failed evicting newly referenced/dereferenced foreign keys from cache", evicted);
    }
  }

  // Queues the checked write of the record's entry (the whole hash replaced, so that a field
  // the new version leaves out does not survive from an older one). Without a guard (Redis
  // failed when it was taken) nothing is cached, and a writer's invalidation is still queued.
  void QueueWrite(Pipeline& pipeline, const absl::StatusOr<cache_internal::WriteGuard>& guard,
                  const R& record, bool invalidates) const {
    if (!guard.ok()) {
      cache_internal::LogFailure(Message("Failed caching ", ""), guard.status());
      if (invalidates) cache_internal::QueueInvalidation(pipeline, Key(record.id));
      return;
    }
    cache_internal::QueueCheckedWrite(pipeline, Key(record.id), *guard, invalidates,
                                      unmarshal(record));
  }

  void CacheOne(const absl::StatusOr<cache_internal::WriteGuard>& guard, const R& record,
                bool invalidates) const {
    Pipeline pipeline = client_.NewPipeline();
    QueueWrite(pipeline, guard, record, invalidates);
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
