#ifndef VORNAL_CMD_API_STORAGE_REDIS_CONNECTOR_H_
#define VORNAL_CMD_API_STORAGE_REDIS_CONNECTOR_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "cmd/api/storage/redis/client_options.h"
#include "cmd/api/storage/redis/connection.h"
#include "pkg/transport/tls_context.h"

namespace vornal::redis {

// Makes ready connections from the client options: asks the Sentinel for the primary when
// the options name one, dials TCP or the unix socket, runs the TLS handshake, then AUTH and
// SELECT as the options say. All of it is bounded by the dial time-out.
//
// Errors: Unavailable or DeadlineExceeded when the server cannot be reached, NotFound when
// the Sentinel knows no such primary, Unauthenticated when the server refuses the
// credentials, the server's error otherwise. Error texts name the address, never the
// credentials.
//
// Thread-safety: immutable after Create; Connect may run on many threads at once.
class Connector {
 public:
  static absl::StatusOr<std::unique_ptr<Connector>> Create(ClientOptions options);

  absl::StatusOr<std::unique_ptr<Connection>> Connect() const;

  // The address given in the options (for a Sentinel setup: the Sentinel's), for log lines.
  std::string DisplayAddress() const;

  const ClientOptions& options() const { return options_; }

 private:
  Connector(ClientOptions options, std::unique_ptr<transport::TlsContext> tls);

  // The primary's address, as the Sentinel answers now.
  absl::StatusOr<ServerAddress> ResolvePrimary(absl::Time deadline) const;
  absl::StatusOr<std::unique_ptr<Connection>> Dial(const ServerAddress& address, bool tls,
                                                   absl::Time deadline) const;

  const ClientOptions options_;
  // Set when the options ask for TLS.
  const std::unique_ptr<transport::TlsContext> tls_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_CONNECTOR_H_
