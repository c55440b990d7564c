#include "cmd/api/app/descriptor_reserve.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "absl/status/statusor.h"
#include "cmd/api/app/http_server.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/redis/new_redis_client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "internal/budget/server_limits.h"
#include "pkg/httpclient/client.h"
#include "pkg/log/log.h"
#include "pkg/lua/limits.h"

namespace vornal::app {
namespace {

// Listeners, the I/O threads' event loops and wake-ups, timers, the log, uploads' and
// profiles' files, /proc reads.
constexpr size_t kFixedDescriptors = 64;

size_t MongoDescriptors() {
  constexpr size_t kDefaultPool = 100;
  const std::optional<mongo::MongoUrl> url = mongo::DiscoverMongoURL();
  if (!url.has_value()) return kDefaultPool + 2;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(url->text.c_str(), nullptr);
  if (uri == nullptr) return kDefaultPool + 2;
  const size_t pool = static_cast<size_t>(
      std::max(1, mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, kDefaultPool)));
  size_t hosts = 0;
  for (const mongoc_host_list_t* host = mongoc_uri_get_hosts(uri); host != nullptr;
       host = host->next) {
    ++hosts;
  }
  mongoc_uri_destroy(uri);
  // A mongodb+srv URL names its hosts only once resolved: a replica set of three.
  return pool + 2 * std::max<size_t>(hosts, 3);
}

size_t RedisDescriptors() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  size_t pool = 10 * cores;
  if (const std::optional<std::string> url = redis::DiscoverRedisUrl()) {
    absl::StatusOr<redis::ClientOptions> options = redis::ParseRedisUrl(*url);
    if (options.ok() && options->pool_size > 0) pool = static_cast<size_t>(options->pool_size);
  }
  // The subscriber, and a Sentinel query.
  return pool + 2;
}

}  // namespace

size_t DescriptorReserve() {
  return MongoDescriptors() + RedisDescriptors() + lua::kMaxDescriptors * LambdaRuns() +
         httpclient::kMaxOpenConnections + kFixedDescriptors;
}

void RaiseDescriptorLimit() {
  const size_t limit = budget::RaiseDescriptorLimit();
  log::Debug("Descriptor limit raised to the hard limit", {{"limit", limit}});
}

}  // namespace vornal::app
