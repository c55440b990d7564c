#include "cmd/api/storage/redis/pipeline.h"

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/command.h"

namespace vornal::redis {

Pipeline::Pipeline(Client& client) : client_(client) {}

Pipeline& Pipeline::Command(std::initializer_list<std::string_view> args) {
  return Command(std::span<const std::string_view>(args.begin(), args.size()));
}

Pipeline& Pipeline::Command(std::span<const std::string_view> args) {
  AppendCommand(args, requests_);
  ++count_;
  return *this;
}

Pipeline& Pipeline::Set(std::string_view key, std::string_view value, absl::Duration ttl) {
  if (ttl <= absl::ZeroDuration()) return Command({"SET", key, value});
  const std::vector<std::string> expiry = ExpiryArgs(ttl);
  return Command({"SET", key, value, expiry[0], expiry[1]});
}

Pipeline& Pipeline::Del(std::string_view key) { return Command({"DEL", key}); }

Pipeline& Pipeline::HMSet(std::string_view key,
                          std::span<const std::pair<std::string, std::string>> fields) {
  std::vector<std::string_view> args = {"HMSET", key};
  args.reserve(2 + 2 * fields.size());
  for (const auto& [field, value] : fields) {
    args.push_back(field);
    args.push_back(value);
  }
  return Command(args);
}

Pipeline& Pipeline::Expire(std::string_view key, absl::Duration ttl) {
  if (ttl % absl::Seconds(1) == absl::ZeroDuration()) {
    const std::string seconds = absl::StrCat(absl::ToInt64Seconds(ttl));
    return Command({"EXPIRE", key, seconds});
  }
  const std::string ms = absl::StrCat(absl::ToInt64Milliseconds(ttl));
  return Command({"PEXPIRE", key, ms});
}

Pipeline& Pipeline::ZAdd(std::string_view key, double score, std::string_view member) {
  return Command({"ZADD", key, FormatScore(score), member});
}

Pipeline& Pipeline::Publish(std::string_view channel, std::string_view message) {
  return Command({"PUBLISH", channel, message});
}

absl::StatusOr<std::vector<Reply>> Pipeline::Exec() {
  std::string requests = std::move(requests_);
  const size_t count = count_;
  requests_.clear();
  count_ = 0;
  if (count == 0) return std::vector<Reply>();
  return client_.RunBatch(requests, count);
}

std::vector<absl::StatusOr<Reply>> Pipeline::ExecEach(absl::Time deadline, bool* connected) {
  std::string requests = std::move(requests_);
  const size_t count = count_;
  requests_.clear();
  count_ = 0;
  if (connected != nullptr) *connected = false;
  if (count == 0) return {};
  return client_.RunBatchEach(requests, count, deadline, connected);
}

}  // namespace vornal::redis
