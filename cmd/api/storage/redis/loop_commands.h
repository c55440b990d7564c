#ifndef VORNAL_CMD_API_STORAGE_REDIS_LOOP_COMMANDS_H_
#define VORNAL_CMD_API_STORAGE_REDIS_LOOP_COMMANDS_H_

#include <memory>
#include <span>
#include <string_view>

#include "absl/functional/any_invocable.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/redis/reply.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace vornal::redis {

class Client;
class Connector;

// Commands sent from an event loop's own thread without blocking it: each loop (an asio
// io_context) has one connection of its own to the client's server, on which the commands of
// one turn of the loop leave in one write and their replies come back in order, to callbacks
// on the same thread. For a loop thread that would otherwise hand a request to a task only for
// the task to sleep on one round trip.
//
// Nothing here is required for correctness: Send declines a command (and the caller runs it
// the blocking way) while the loop's connection is being made or after it failed, for a server
// reached over TLS, and when too many commands are outstanding. A connection that fails (an
// I/O error, no reply within the read time-out) fails its outstanding commands and is made
// anew, on a thread of its own, at most once a second.
//
// Thread-safety: Send must be called on the thread running `io`. The connections belong to
// their loops and end with them; they outlive the client if need be.
class LoopCommands {
 public:
  using Done = absl::AnyInvocable<void(absl::StatusOr<Reply>) &&>;

  explicit LoopCommands(const Client& client);
  ~LoopCommands();
  LoopCommands(const LoopCommands&) = delete;
  LoopCommands& operator=(const LoopCommands&) = delete;

  // Queues one command (its words, as Client::Do takes them) on the loop's connection: true
  // when `done` will run on the loop's thread with the reply (an error reply as a Reply, a
  // failure of the connection as the status); false, with `done` dropped, when the caller
  // must run the command itself.
  bool Send(boost::asio::io_context& io, std::span<const std::string_view> args, Done done) const;

 private:
  const std::shared_ptr<const Connector> connector_;
  const bool usable_;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_LOOP_COMMANDS_H_
