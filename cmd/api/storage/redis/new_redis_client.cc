#include "cmd/api/storage/redis/new_redis_client.h"

#include <cstdlib>
#include <utility>

#include "absl/strings/numbers.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "pkg/log/log.h"
#include "pkg/transport/uri.h"

namespace vornal::redis {

std::optional<std::string> DiscoverRedisUrl() {
  for (std::string_view name : redisEnvVarNames) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

std::unique_ptr<Client> NewRedisClient(std::string_view url) {
  const absl::StatusOr<transport::Uri> uri = transport::ParseUri(url);
  if (!uri.ok()) log::Fatal("Malformed URL", {{"error", uri.status()}});

  ClientOptions options;
  if (uri->scheme == "redis-sentinel") {
    std::string_view primary = uri->path;
    if (!primary.empty() && primary.front() == '/') primary.remove_prefix(1);
    if (primary.empty()) {
      const absl::Status error =
          absl::InvalidArgumentError("a redis-sentinel URL must name the primary as its path");
      log::Fatal("Malformed URL", {{"error", error}});
    }
    SentinelOptions sentinel;
    sentinel.primary_name = std::string(primary);
    sentinel.sentinel.host = uri->host;
    if (!absl::SimpleAtoi(uri->port, &sentinel.sentinel.port) || sentinel.sentinel.port < 1 ||
        sentinel.sentinel.port > 65535) {
      const absl::Status error =
          absl::InvalidArgumentError("the Sentinel address of the URL has no valid port");
      log::Fatal("Failed connecting to Redis", {{"error", error}});
    }
    options.sentinel = std::move(sentinel);
  } else {
    absl::StatusOr<ClientOptions> parsed = RedisOptionsFromUri(*uri);
    if (!parsed.ok()) {
      log::Fatal("Failed creating Redis connect options from URL", {{"error", parsed.status()}});
    }
    options = *std::move(parsed);
  }

  absl::StatusOr<std::unique_ptr<Client>> client = Client::Create(std::move(options));
  if (!client.ok()) log::Fatal("Failed connecting to Redis", {{"error", client.status()}});
  if (const absl::Status ping = (*client)->Ping(); !ping.ok()) {
    log::Fatal("Failed connecting to Redis", {{"error", ping}});
  }
  const std::string where = uri->host_port.empty() ? uri->path : uri->host_port;
  log::Infof("Attached to Redis at %s", where);
  return *std::move(client);
}

std::unique_ptr<Client> newRedisClient() {
  const std::optional<std::string> url = DiscoverRedisUrl();
  if (!url.has_value()) {
    log::Fatal(
        "No Redis URL is set; set REDIS_URL, OPENREDIS_URL, REDISCLOUD_URL, REDISGREEN_URL or "
        "REDISTOGO_URL");
  }
  return NewRedisClient(*url);
}

}  // namespace vornal::redis
