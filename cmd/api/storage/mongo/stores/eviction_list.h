#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_EVICTION_LIST_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_EVICTION_LIST_H_

#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/storage/dao/cached_record_evictor.h"

namespace vornal::mongo {

// The cached records of one kind that an operation has written, handed to the evictor once
// when the list goes out of scope, so that every return path of the operation evicts what it
// touched, its failures included.
//
// Thread-safety: none; one list belongs to one call. REQUIRES the evictor outlives the list.
class EvictionList {
 public:
  // `evictor` may be null: nothing is cached, and nothing is kept.
  EvictionList(dao::CachedRecordEvictor* evictor, std::string_view kind)
      : evictor_(evictor), kind_(kind) {}
  ~EvictionList();
  EvictionList(const EvictionList&) = delete;
  EvictionList& operator=(const EvictionList&) = delete;

  // Empty identifiers name no record and are skipped.
  void Add(const std::string& id);

 private:
  dao::CachedRecordEvictor* const evictor_;
  const std::string_view kind_;  // a literal of the cache's kind words
  std::vector<std::string> ids_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_EVICTION_LIST_H_
