#include "cmd/api/storage/redis/client.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/command.h"
#include "pkg/util/status_macros.h"

namespace vornal::redis {
namespace {

int PoolSize(const ClientOptions& options) {
  if (options.pool_size > 0) return options.pool_size;
  return 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

absl::Duration PoolTimeout(const ClientOptions& options) {
  if (options.pool_timeout > absl::ZeroDuration()) return options.pool_timeout;
  return options.read_timeout + absl::Seconds(1);
}

absl::Status UnexpectedReply(std::string_view command) {
  return absl::InternalError(absl::StrCat("unexpected Redis reply to ", std::string(command)));
}

}  // namespace

absl::StatusOr<std::unique_ptr<Client>> Client::Create(ClientOptions options) {
  ASSIGN_OR_RETURN(std::unique_ptr<Connector> connector, Connector::Create(std::move(options)));
  return std::unique_ptr<Client>(new Client(std::move(connector)));
}

Client::Client(std::unique_ptr<Connector> connector)
    : connector_(std::move(connector)),
      pool_(*connector_, PoolSize(connector_->options()), PoolTimeout(connector_->options())),
      subscriber_(*connector_) {}

Client::~Client() = default;

std::vector<absl::StatusOr<Reply>> Client::RunBatchEach(std::string_view requests, size_t count,
                                                        absl::Time deadline, bool* connected) {
  std::vector<absl::StatusOr<Reply>> outcomes;
  outcomes.reserve(count);
  absl::StatusOr<ConnectionPool::Lease> connection = pool_.Acquire();
  absl::Status failed = connection.status();
  if (connected != nullptr) *connected = connection.ok();
  if (failed.ok()) failed = (*connection)->Send(requests, deadline);
  while (failed.ok() && outcomes.size() < count) {
    absl::StatusOr<Reply> reply = (*connection)->Receive(deadline);
    if (!reply.ok()) {
      failed = reply.status();
      break;
    }
    // As in RunBatch: a demoted primary's connection is retired.
    if (reply->is_error() && reply->text().rfind("READONLY", 0) == 0) (*connection)->MarkBroken();
    outcomes.push_back(*std::move(reply));
  }
  while (outcomes.size() < count) outcomes.push_back(failed);
  return outcomes;
}

absl::StatusOr<std::vector<Reply>> Client::RunBatch(std::string_view requests, size_t count) {
  ASSIGN_OR_RETURN(ConnectionPool::Lease connection, pool_.Acquire());
  const ClientOptions& options = connector_->options();
  RETURN_IF_ERROR(connection->Send(requests, absl::Now() + options.write_timeout));
  const absl::Time deadline = absl::Now() + options.read_timeout;
  std::vector<Reply> replies;
  replies.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ASSIGN_OR_RETURN(Reply reply, connection->Receive(deadline));
    replies.push_back(std::move(reply));
  }
  for (const Reply& reply : replies) {
    // A replica refuses writes: after a failover this connection still reaches the demoted
    // primary, so it is retired and the next connection asks the Sentinel again.
    if (reply.is_error() && reply.text().rfind("READONLY", 0) == 0) connection->MarkBroken();
  }
  for (const Reply& reply : replies) RETURN_IF_ERROR(reply.ToStatus());
  return replies;
}

absl::StatusOr<Reply> Client::Run(std::span<const std::string_view> args) {
  std::string request;
  AppendCommand(args, request);
  ASSIGN_OR_RETURN(std::vector<Reply> replies, RunBatch(request, 1));
  return std::move(replies.front());
}

absl::StatusOr<Reply> Client::Do(std::initializer_list<std::string_view> args) {
  return Run(std::span<const std::string_view>(args.begin(), args.size()));
}

absl::StatusOr<Reply> Client::Do(std::span<const std::string_view> args) { return Run(args); }

absl::Status Client::Ping() {
  ASSIGN_OR_RETURN(const Reply reply, Do({"PING"}));
  if (reply.text() != "PONG") return UnexpectedReply("PING");
  return absl::OkStatus();
}

absl::StatusOr<std::optional<std::string>> Client::Get(std::string_view key) {
  ASSIGN_OR_RETURN(Reply reply, Do({"GET", key}));
  if (reply.is_nil()) return std::nullopt;
  if (reply.type() != Reply::Type::kString) return UnexpectedReply("GET");
  return reply.text();
}

absl::Status Client::Set(std::string_view key, std::string_view value, absl::Duration ttl) {
  if (ttl < absl::ZeroDuration()) {
    return absl::InvalidArgumentError("a Redis key's lifetime cannot be negative");
  }
  Pipeline pipeline = NewPipeline();
  pipeline.Set(key, value, ttl);
  return pipeline.Exec().status();
}

absl::StatusOr<int64_t> Client::Del(std::span<const std::string_view> keys) {
  std::vector<std::string_view> args = {"DEL"};
  args.insert(args.end(), keys.begin(), keys.end());
  ASSIGN_OR_RETURN(const Reply reply, Do(args));
  if (reply.type() != Reply::Type::kInteger) return UnexpectedReply("DEL");
  return reply.integer();
}

absl::StatusOr<int64_t> Client::Del(std::string_view key) {
  return Del(std::span<const std::string_view>(&key, 1));
}

absl::StatusOr<std::map<std::string, std::string>> Client::HGetAll(std::string_view key) {
  ASSIGN_OR_RETURN(Reply reply, Do({"HGETALL", key}));
  std::map<std::string, std::string> fields;
  if (reply.is_nil()) return fields;
  if (reply.type() != Reply::Type::kArray || reply.elements().size() % 2 != 0) {
    return UnexpectedReply("HGETALL");
  }
  const std::vector<Reply>& elements = reply.elements();
  for (size_t i = 0; i < elements.size(); i += 2) {
    fields[elements[i].text()] = elements[i + 1].text();
  }
  return fields;
}

absl::Status Client::HMSet(std::string_view key,
                           std::span<const std::pair<std::string, std::string>> fields) {
  Pipeline pipeline = NewPipeline();
  pipeline.HMSet(key, fields);
  return pipeline.Exec().status();
}

absl::StatusOr<bool> Client::Expire(std::string_view key, absl::Duration ttl) {
  Pipeline pipeline = NewPipeline();
  pipeline.Expire(key, ttl);
  ASSIGN_OR_RETURN(const std::vector<Reply> replies, pipeline.Exec());
  if (replies.front().type() != Reply::Type::kInteger) return UnexpectedReply("EXPIRE");
  return replies.front().integer() == 1;
}

absl::StatusOr<int64_t> Client::ZAdd(std::string_view key, double score, std::string_view member) {
  const std::string text = FormatScore(score);
  ASSIGN_OR_RETURN(const Reply reply, Do({"ZADD", key, text, member}));
  if (reply.type() != Reply::Type::kInteger) return UnexpectedReply("ZADD");
  return reply.integer();
}

absl::StatusOr<std::vector<std::string>> Client::ZRangeByScore(std::string_view key,
                                                               std::string_view min,
                                                               std::string_view max) {
  ASSIGN_OR_RETURN(const Reply reply, Do({"ZRANGEBYSCORE", key, min, max}));
  std::vector<std::string> members;
  if (reply.is_nil()) return members;
  if (reply.type() != Reply::Type::kArray) return UnexpectedReply("ZRANGEBYSCORE");
  members.reserve(reply.elements().size());
  for (const Reply& element : reply.elements()) members.push_back(element.text());
  return members;
}

absl::StatusOr<int64_t> Client::Publish(std::string_view channel, std::string_view message) {
  ASSIGN_OR_RETURN(const Reply reply, Do({"PUBLISH", channel, message}));
  if (reply.type() != Reply::Type::kInteger) return UnexpectedReply("PUBLISH");
  return reply.integer();
}

absl::StatusOr<std::string> Client::Info(std::string_view section) {
  absl::StatusOr<Reply> reply = section.empty() ? Do({"INFO"}) : Do({"INFO", section});
  if (!reply.ok()) return reply.status();
  if (reply->type() != Reply::Type::kString) return UnexpectedReply("INFO");
  return reply->text();
}

}  // namespace vornal::redis
