#ifndef VORNAL_CMD_API_STORAGE_REDIS_REDIS_URL_H_
#define VORNAL_CMD_API_STORAGE_REDIS_REDIS_URL_H_

#include <string_view>

#include "absl/status/statusor.h"
#include "cmd/api/storage/redis/client_options.h"
#include "pkg/transport/uri.h"

namespace vornal::redis {

// The client's own URL form:
//
//   redis://[[user][:password]@][host][:port][/database][?options]   TCP
//   rediss://...                                                     TCP with TLS
//   unix://[[user][:password]@]/socket/path[?db=N&options]           unix socket
//
// Host defaults to localhost, port to 6379, the database to 0. User and password are
// percent-decoded. Options: dial_timeout, read_timeout, write_timeout, pool_timeout (a number
// of seconds, or a duration such as "500ms" or "2s", more than zero) and pool_size (a
// positive number); "db" only for unix sockets, whose path leaves no room for it.
//
// InvalidArgument for any other scheme, a bad port, database number or option; the error
// texts never repeat the user information.
absl::StatusOr<ClientOptions> ParseRedisUrl(std::string_view text);
// The same for a URL already taken apart.
absl::StatusOr<ClientOptions> RedisOptionsFromUri(const transport::Uri& uri);

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_REDIS_URL_H_
