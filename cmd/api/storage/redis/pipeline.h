#ifndef VORNAL_CMD_API_STORAGE_REDIS_PIPELINE_H_
#define VORNAL_CMD_API_STORAGE_REDIS_PIPELINE_H_

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/redis/reply.h"

namespace vornal::redis {

class Client;

// Commands queued for one exchange with the server: all are written at once and all replies
// read after. A batch, not a transaction: every command runs on its own, and others' commands
// may run between them.
//
//   Pipeline pipeline = client.NewPipeline();
//   pipeline.Del(key).HMSet(key, fields).Expire(key, absl::Seconds(60));
//   RETURN_IF_ERROR(pipeline.Exec().status());
//
// Thread-safety: one pipeline per operation, used by one task; not shared. The client must
// outlive it.
class Pipeline {
 public:
  explicit Pipeline(Client& client);

  // Any command, given by its words.
  Pipeline& Command(std::initializer_list<std::string_view> args);
  Pipeline& Command(std::span<const std::string_view> args);

  // SET key value, with the lifetime `ttl` when it is more than zero (see ExpiryArgs).
  // REQUIRES: ttl >= 0.
  Pipeline& Set(std::string_view key, std::string_view value,
                absl::Duration ttl = absl::ZeroDuration());
  Pipeline& Del(std::string_view key);
  // HMSET key field value ...; REQUIRES: `fields` is not empty.
  Pipeline& HMSet(std::string_view key,
                  std::span<const std::pair<std::string, std::string>> fields);
  // EXPIRE key seconds, or PEXPIRE key milliseconds for a lifetime of no whole seconds.
  Pipeline& Expire(std::string_view key, absl::Duration ttl);
  Pipeline& ZAdd(std::string_view key, double score, std::string_view member);
  Pipeline& Publish(std::string_view channel, std::string_view message);

  // Commands queued so far.
  size_t size() const { return count_; }

  // Sends the commands and reads their replies, in order, on one pooled connection. A transport
  // failure is returned (some commands may have run). When every command went through, the
  // first error reply is returned as a status; otherwise the replies. Emptying: the queue is
  // cleared in every case, so the pipeline may be reused. An empty pipeline sends nothing.
  absl::StatusOr<std::vector<Reply>> Exec();
  // The same by `deadline`, answering each command's own outcome in order: its reply (an
  // error reply too, as a Reply), or the transport failure for a command whose reply never
  // came (such a command may have run). Emptying as Exec. `connected` (when not null) tells
  // whether a connection was had at all: when not, nothing was sent.
  std::vector<absl::StatusOr<Reply>> ExecEach(absl::Time deadline, bool* connected = nullptr);

 private:
  Client& client_;
  std::string requests_;
  size_t count_ = 0;
};

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_PIPELINE_H_
