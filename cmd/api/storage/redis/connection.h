#ifndef VORNAL_CMD_API_STORAGE_REDIS_CONNECTION_H_
#define VORNAL_CMD_API_STORAGE_REDIS_CONNECTION_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/redis/reply.h"
#include "pkg/transport/transport.h"

struct redisReader;

namespace vornal::redis {

// One connection to a Redis server: commands written in the protocol's request form, replies
// parsed by hiredis's reader from the bytes our transport receives.
//
// A transport or protocol failure marks the connection broken for good (replies and
// requests could no longer be matched); error replies of the server leave it usable.
//
// Thread-safety: not thread-safe; the pool hands a connection to one task at a time.
class Connection {
 public:
  // `peer` names the server in error texts (host:port or the socket path; never credentials).
  // A reply longer than `max_reply_bytes` fails with ResourceExhausted and breaks the
  // connection, so that a server cannot make the client buffer without limit.
  Connection(std::unique_ptr<transport::Transport> transport, std::string peer,
             size_t max_reply_bytes);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes requests (see AppendCommand).
  absl::Status Send(std::string_view requests, absl::Time deadline);
  // The next reply, waiting for its bytes until `deadline`.
  absl::StatusOr<Reply> Receive(absl::Time deadline);
  // Sends `requests`, `count` commands, and reads their `count` replies.
  absl::StatusOr<std::vector<Reply>> RoundTrip(std::string_view requests, size_t count,
                                               absl::Time deadline);

  // For a caller that polls fd() itself: a reply whose bytes have all arrived, if any, without
  // reading from the socket.
  absl::StatusOr<std::optional<Reply>> TakeReply();
  // Reads what has arrived, waiting for the first byte until `deadline`.
  absl::Status ReceiveSome(absl::Time deadline);
  // Reads what has arrived, up to kReadChunk bytes, without waiting: the count read, 0 when
  // nothing had (a spurious readiness of the socket).
  absl::StatusOr<size_t> ReceiveReady();

  static constexpr size_t kReadChunk = 16 * 1024;
  // True when the transport holds decoded bytes that poll() on fd() would not wake for.
  bool HasBufferedInput() const { return transport_->HasBufferedInput(); }

  // Retires the connection: the pool closes it instead of keeping it (for a server that
  // answers but can no longer serve us, such as a primary demoted to a replica).
  void MarkBroken() { broken_ = true; }

  int fd() const { return transport_->fd(); }
  const std::string& peer() const { return peer_; }
  bool broken() const { return broken_; }

  // For a connection that sat idle in a pool: false when it is broken, or when the server sent
  // something unasked (bytes or the end of the stream: it closed the connection, was restarted
  // or killed this client).
  bool IdleAndUsable() const;

 private:
  // Polls the socket without sleeping for a short while, when the process's polling allowance
  // has room, so that a reply that comes soon is read without a wake-up. True when bytes are
  // there to read. Without `may_poll` it only looks for bytes already buffered.
  bool WatchForReply(bool may_poll) const;
  // Hands received bytes to the reply reader.
  absl::Status Feed(const char* buffer, size_t n);
  // Marks the connection broken and prefixes the peer to the error text.
  absl::Status Fail(const absl::Status& status);

  std::unique_ptr<transport::Transport> transport_;
  const std::string peer_;
  redisReader* const reader_;
  const size_t max_reply_bytes_;
  // Bytes fed to the reader since the last reply taken.
  size_t reply_bytes_ = 0;
  bool broken_ = false;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_CONNECTION_H_
