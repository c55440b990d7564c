#ifndef VORNAL_CMD_API_STORAGE_REDIS_CLIENT_OPTIONS_H_
#define VORNAL_CMD_API_STORAGE_REDIS_CLIENT_OPTIONS_H_

#include <cstddef>
#include <optional>
#include <string>

#include "absl/time/time.h"

namespace vornal::redis {

// Where a server listens: TCP host and port, or a unix socket path.
struct ServerAddress {
  enum class Kind { kTcp, kUnix };
  Kind kind = Kind::kTcp;
  std::string host = "localhost";
  int port = 6379;
  // The socket path for kUnix.
  std::string path;

  // "host:port" ("[::1]:6379" for IPv6 literals) or the socket path: fit for logs and errors.
  std::string ToString() const;
};

// A primary managed by Redis Sentinel: the address is asked of `sentinel` by the primary's
// name each time a connection is made, so new connections follow a failover.
struct SentinelOptions {
  ServerAddress sentinel;
  std::string primary_name;
};

// How a Client reaches its server. Built by ParseRedisUrl, or directly.
struct ClientOptions {
  // The server; not used when `sentinel` is set.
  ServerAddress address;
  // With `sentinel` set, the primary is reached without TLS, credentials or a database
  // number: the fields below that say so are not used.
  std::optional<SentinelOptions> sentinel;

  // TLS over TCP, the server's certificate verified for `address.host`.
  bool tls = false;
  // AUTH is sent when `password` is not empty: with `username` when that is not empty.
  // Secrets: never logged and never part of an error text.
  std::string username;
  std::string password;
  // SELECT is sent when not 0.
  int database = 0;

  // Limits of connecting (TCP, TLS, AUTH, SELECT), of each read and write, and of the wait for
  // a pooled connection when `pool_size` connections are busy (zero: read_timeout + 1 s).
  absl::Duration dial_timeout = absl::Seconds(5);
  absl::Duration read_timeout = absl::Seconds(3);
  absl::Duration write_timeout = absl::Seconds(3);
  absl::Duration pool_timeout = absl::ZeroDuration();
  // Most connections open at once for commands and pipelines (0: ten per processor); the
  // subscriber's connection comes in addition.
  int pool_size = 0;

  // Largest reply taken, in bytes of the protocol (512 MiB: the largest bulk string the
  // server itself accepts); a larger one fails its command with ResourceExhausted and closes
  // the connection.
  size_t max_reply_bytes = size_t{512} << 20;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_CLIENT_OPTIONS_H_
