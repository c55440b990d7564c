#ifndef VORNAL_CMD_API_STORAGE_REDIS_CLIENT_H_
#define VORNAL_CMD_API_STORAGE_REDIS_CLIENT_H_

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/redis/client_options.h"
#include "cmd/api/storage/redis/connection_pool.h"
#include "cmd/api/storage/redis/connector.h"
#include "cmd/api/storage/redis/pipeline.h"
#include "cmd/api/storage/redis/reply.h"
#include "cmd/api/storage/redis/subscriber.h"

namespace vornal::redis {

// The Redis client of the process: a pool of connections for commands and pipelines, and one
// subscriber connection for Pub/Sub (made on the first subscription).
//
//   ASSIGN_OR_RETURN(std::unique_ptr<Client> client, Client::Create(options));
//   RETURN_IF_ERROR(client->Set(key, "1", absl::Minutes(15)));
//   ASSIGN_OR_RETURN(std::optional<std::string> value, client->Get(key));
//   ASSIGN_OR_RETURN(Reply reply, client->Do({"SET", lock, token, "NX", "PX", "15000"}));
//
// Errors: the server's error replies as ErrorReplyStatus() gives them; Unavailable or
// DeadlineExceeded when the server cannot be reached or does not answer in time. A nil reply
// is no error: the typed calls say "absent" (nullopt), Do() answers Reply::Nil(). Commands
// are not retried: a command whose connection failed may or may not have run. Connections
// that the server closed while idle are replaced without the caller noticing.
//
// Thread-safety: every method may be called from any thread at once.
class Client {
 public:
  // Makes no connection yet (see Ping()).
  static absl::StatusOr<std::unique_ptr<Client>> Create(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Any command, given by its words; any bytes may be in a word. Not for the commands that
  // change a connection's state (SUBSCRIBE and its kin, MONITOR, SELECT, AUTH, MULTI): use
  // subscriber() for Pub/Sub and the options for the rest.
  absl::StatusOr<Reply> Do(std::initializer_list<std::string_view> args);
  absl::StatusOr<Reply> Do(std::span<const std::string_view> args);
  // A pipeline for one operation's commands.
  Pipeline NewPipeline() { return Pipeline(*this); }

  absl::Status Ping();
  // The value, or nullopt when the key does not exist (or has expired).
  absl::StatusOr<std::optional<std::string>> Get(std::string_view key);
  // SET, with the lifetime `ttl` when it is more than zero: whole seconds as EX, anything
  // else as PX in milliseconds. InvalidArgument for a negative `ttl`.
  absl::Status Set(std::string_view key, std::string_view value,
                   absl::Duration ttl = absl::ZeroDuration());
  // The number of keys removed.
  absl::StatusOr<int64_t> Del(std::span<const std::string_view> keys);
  absl::StatusOr<int64_t> Del(std::string_view key);
  // Every field of the hash; empty when the key does not exist.
  absl::StatusOr<std::map<std::string, std::string>> HGetAll(std::string_view key);
  // REQUIRES: `fields` is not empty.
  absl::Status HMSet(std::string_view key,
                     std::span<const std::pair<std::string, std::string>> fields);
  // Whether the key exists and took the lifetime (EXPIRE, or PEXPIRE for a fraction).
  absl::StatusOr<bool> Expire(std::string_view key, absl::Duration ttl);
  // The number of members added (0 when only the score changed).
  absl::StatusOr<int64_t> ZAdd(std::string_view key, double score, std::string_view member);
  // ZRANGEBYSCORE key min max: members in ascending order of score. `min` and `max` as Redis
  // reads them: "1700000000", "(5", "-inf", "+inf".
  absl::StatusOr<std::vector<std::string>> ZRangeByScore(std::string_view key, std::string_view min,
                                                         std::string_view max);
  // The number of subscribers that received the message.
  absl::StatusOr<int64_t> Publish(std::string_view channel, std::string_view message);
  // The text of INFO, of one section when `section` is not empty ("errorstats").
  absl::StatusOr<std::string> Info(std::string_view section = {});

  // The process's one subscriber connection, shared by all who subscribe.
  Subscriber& subscriber() { return subscriber_; }

  // The server's address as given (host:port, the socket path, or the Sentinel's host:port):
  // fit for log lines.
  std::string DisplayAddress() const { return connector_->DisplayAddress(); }

  // How this client connects, for connections of its kind made elsewhere (LoopCommands); it
  // lives as long as its last holder.
  std::shared_ptr<const Connector> connector() const { return connector_; }

 private:
  friend class Pipeline;

  explicit Client(std::unique_ptr<Connector> connector);

  // Runs `count` encoded commands on one connection; see Pipeline::Exec.
  absl::StatusOr<std::vector<Reply>> RunBatch(std::string_view requests, size_t count);
  // Runs `count` encoded commands on one connection by `deadline`; see Pipeline::ExecEach.
  std::vector<absl::StatusOr<Reply>> RunBatchEach(std::string_view requests, size_t count,
                                                  absl::Time deadline, bool* connected);
  // One command; an error reply becomes the status.
  absl::StatusOr<Reply> Run(std::span<const std::string_view> args);

  const std::shared_ptr<const Connector> connector_;
  ConnectionPool pool_;
  Subscriber subscriber_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_CLIENT_H_
