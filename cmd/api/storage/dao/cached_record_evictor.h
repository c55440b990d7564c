#ifndef VORNAL_CMD_API_STORAGE_DAO_CACHED_RECORD_EVICTOR_H_
#define VORNAL_CMD_API_STORAGE_DAO_CACHED_RECORD_EVICTOR_H_

#include <string>
#include <string_view>
#include <vector>

namespace vornal::dao {

// Drops cached copies of records that a store changed behind the back of the record cache.
//
// Six kinds are read through a cache in front of their stores; a store of another kind that
// writes their documents directly (a fan-profile delete clearing devices, for instance) calls
// Evict() after those writes, so that the next read goes to the database instead of answering
// the old copy until it expires.
//
// Eviction is best effort: an implementation logs its own failures and never reports them,
// since the database write has already happened and is what counts. Thread-safety:
// implementations are shared by all tasks and may be called concurrently.
class CachedRecordEvictor {
 public:
  virtual ~CachedRecordEvictor() = default;

  // Forgets the cached records of `kind` (the cache's kind word: "chassis", "config",
  // "device", "group", "hat", "team") with these identifiers. Identifiers that are not cached
  // are ignored.
  virtual void Evict(std::string_view kind, const std::vector<std::string>& ids) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_CACHED_RECORD_EVICTOR_H_
