#ifndef VORNAL_CMD_API_STORAGE_REDIS_NEW_REDIS_CLIENT_H_
#define VORNAL_CMD_API_STORAGE_REDIS_NEW_REDIS_CLIENT_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/api/storage/redis/client.h"

namespace vornal::redis {

// The environment variables that may hold the Redis URL, in the order they are tried.
inline constexpr std::array<std::string_view, 5> redisEnvVarNames = {
    "REDIS_URL", "OPENREDIS_URL", "REDISCLOUD_URL", "REDISGREEN_URL", "REDISTOGO_URL"};

// The value of the first of redisEnvVarNames that is set and not empty.
std::optional<std::string> DiscoverRedisUrl();

// The process's Redis client for `url`, connected and answering PING. Two URL forms:
//
//   redis-sentinel://sentinel-host:port/primary-name
//       the primary that the one Sentinel at host:port names; nothing else of the URL is used
//       (no credentials, database, options or TLS)
//   redis://, rediss://, unix://   as ParseRedisUrl reads them
//
// Logs "Attached to Redis at <host:port>" (the host part as written; the socket path for a
// unix socket) and never the credentials. Every failure ends the process with a fatal line:
// "Malformed URL" (also for a Sentinel URL without a primary name), "Failed creating Redis
// connect options from URL", "Failed connecting to Redis", each with the field "error".
std::unique_ptr<Client> NewRedisClient(std::string_view url);

// The Redis provider of the composition root: NewRedisClient of DiscoverRedisUrl(); a fatal
// line when no variable is set, since the server cannot work without Redis.
std::unique_ptr<Client> newRedisClient();

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_NEW_REDIS_CLIENT_H_
