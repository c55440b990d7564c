/*
 * Gathers the distinct, non-empty ids an operation adds and passes them to the evictor in one call
 * on destruction.
 */
#include "cmd/api/storage/mongo/stores/eviction_list.h"

#include <algorithm>

namespace vornal::mongo {

EvictionList::~EvictionList() {
  if (evictor_ != nullptr && !ids_.empty()) evictor_->Evict(kind_, ids_);
}

void EvictionList::Add(const std::string& id) {
  if (evictor_ == nullptr || id.empty()) return;
  if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
}

}  // namespace vornal::mongo
