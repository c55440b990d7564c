#include "cmd/api/storage/redis/stores/record_cache.h"

#include "pkg/log/log.h"

namespace vornal::redis::cache_internal {

void LogFailure(std::string_view message, const absl::Status& error) {
  log::Error(message, {{"error", error}});
}

}  // namespace vornal::redis::cache_internal
