#include "cmd/api/agentgrpcserver/agent_streams.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/pipeline.h"
#include "pkg/log/log.h"

namespace vornal::agentgrpcserver {

namespace {

// Notices published in one pipeline at most.
constexpr size_t kMaxNoticeBatch = 256;

}  // namespace

AgentStreams::AgentStreams(size_t max_tunnels_per_user, redis::Client* redis,
                           sched::WorkerPool& pool)
    : max_tunnels_per_user_(max_tunnels_per_user),
      redis_(redis),
      notices_(pool, kMaxNoticeBatch, [this](std::vector<Notice>& batch) { Publish(batch); }) {}

void AgentStreams::Notify(std::string channel, std::string message) {
  if (redis_ == nullptr) return;
  notices_.Add(Notice{std::move(channel), std::move(message)});
}

void AgentStreams::Publish(std::vector<Notice>& batch) {
  redis::Pipeline pipeline = redis_->NewPipeline();
  for (const Notice& notice : batch) pipeline.Publish(notice.channel, notice.message);
  if (const absl::Status published = pipeline.Exec().status(); !published.ok()) {
    log::Warn("Failed telling agents' older tunnels that newer ones took their place",
              {{"error", published}, {"notices", static_cast<std::int64_t>(batch.size())}});
  }
}

absl::Status AgentStreams::OpenTunnel(const std::string& user_id) {
  const absl::MutexLock lock(&mu_);
  size_t& open = tunnels_of_user_[user_id];
  if (open >= max_tunnels_per_user_) {
    if (open == 0) tunnels_of_user_.erase(user_id);
    return absl::ResourceExhaustedError(
        absl::StrCat("This user holds ", max_tunnels_per_user_, " agent tunnels already"));
  }
  ++open;
  return absl::OkStatus();
}

void AgentStreams::CloseTunnel(const std::string& user_id) {
  const absl::MutexLock lock(&mu_);
  auto it = tunnels_of_user_.find(user_id);
  if (it == tunnels_of_user_.end()) return;
  if (--it->second == 0) tunnels_of_user_.erase(it);
}

std::uint64_t AgentStreams::Claim(Kind kind, const std::string& agent_id, Replaced replaced) {
  const absl::MutexLock lock(&mu_);
  const std::uint64_t id = next_id_++;
  Holder& holder = holders_[Key(kind, agent_id)];
  if (holder.replaced) holder.replaced();
  holder = Holder{id, std::move(replaced)};
  return id;
}

void AgentStreams::Release(Kind kind, const std::string& agent_id, std::uint64_t id) {
  const absl::MutexLock lock(&mu_);
  auto it = holders_.find(Key(kind, agent_id));
  if (it != holders_.end() && it->second.id == id) holders_.erase(it);
}

size_t AgentStreams::claims() const {
  const absl::MutexLock lock(&mu_);
  return holders_.size();
}

}  // namespace vornal::agentgrpcserver
