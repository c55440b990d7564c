/*
 * Tracks online agents by scores that name the last second in which each mark counts, so a mark
 * lapses without anyone having to remove it. Renewals write the shared set, the connections' sets
 * and the holder strings in one pipeline; withdrawals run a script that acts only if the holder
 * still matches; lookups compare scores with the current second. Both sides take that second from
 * now_, not from Redis, so processes sharing these keys need clocks that roughly agree. Trimming
 * and key lifetimes only clear away marks that have already lapsed.
 */
#include "cmd/api/storage/redis/stores/redis_state_dao.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "pkg/log/log.h"

namespace vornal::redis {
namespace {

constexpr std::string_view kOnlineAgents = "s:ca";
constexpr std::string_view kConnectionAgentsPrefix = "s:c2ca:";
constexpr std::string_view kHolderPrefix = "s:cah:";

std::string ConnectionKey(std::string_view connection_id) {
  std::string key(kConnectionAgentsPrefix);
  key += connection_id;
  return key;
}

std::string HolderKey(std::string_view agent_id) {
  std::string key(kHolderPrefix);
  key += agent_id;
  return key;
}

// KEYS: the online marks, the agent's holder, the connection's set; ARGV: the agent, the
// withdrawing holder. Read and removal in one step, so that no renewal falls between them.
constexpr std::string_view kWithdrawScript = R"lua(
if redis.call('GET', KEYS[2]) ~= ARGV[2] then return 0 end
redis.call('ZREM', KEYS[1], ARGV[1])
redis.call('ZREM', KEYS[3], ARGV[1])
redis.call('DEL', KEYS[2])
return 1
)lua";

// Queues the removal of the members whose score is below `now_seconds`: lapsed marks.
void QueueTrim(Pipeline& pipeline, std::string_view key, int64_t now_seconds) {
  // The parenthesis makes the bound exclusive: at second 1000 the range ends at "(1000", so a
  // score of 999 is removed, while 1000, which the lookups still count as online, stays.
  const std::string below_now = "(" + std::to_string(now_seconds);
  pipeline.Command({"ZREMRANGEBYSCORE", key, "-inf", below_now});
}

}  // namespace

RedisStateDAO::RedisStateDAO(Client& client, std::uint8_t heartbeat_secs,
                             std::function<absl::Time()> now)
    : client_(client),
      heartbeat_secs_(heartbeat_secs),
      now_(std::move(now)),
      logger_(log::WithField("component", "RedisStateDAO")) {}

// ToUnixSeconds rounds down, so a mark scored 1000 counts until second 1001 begins.
int64_t RedisStateDAO::NowSeconds() const { return absl::ToUnixSeconds(now_()); }

absl::Status RedisStateDAO::RenewAgentIsOnline(const std::string& connection_id,
                                               const std::string& agent_id) {
  const dao::AgentRenewal renewal{connection_id, agent_id};
  return RenewAgentsAreOnline(std::span<const dao::AgentRenewal>(&renewal, 1));
}

absl::Status RedisStateDAO::RenewAgentsAreOnline(std::span<const dao::AgentRenewal> renewals) {
  if (renewals.empty()) return absl::OkStatus();
  const log::Logger logger =
      renewals.size() == 1 ? logger_.WithFields({{"conn", renewals[0].connection_id},
                                                 {"agent", renewals[0].agent_id}})
                           : logger_.WithField("agents", static_cast<int64_t>(renewals.size()));
  logger.Trace("RenewAgentIsOnline()");
  // Read once, so that the whole batch is scored and trimmed against the same second.
  const int64_t now_seconds = NowSeconds();
  const int64_t life_secs = 2 * static_cast<int64_t>(heartbeat_secs_);
  // With a heartbeat of 30 at second 1000, life_secs is 60 and the score 1060.
  const double score = static_cast<double>(now_seconds + life_secs);
  // Until just after the end of the last online second of the newest score; relative, so
  // that the lifetime does not depend on how far Redis's clock is from ours.
  const absl::Duration key_life = absl::Seconds(life_secs + 1);

  // Each key is trimmed once per batch, after its members were written.
  Pipeline pipeline = client_.NewPipeline();
  for (const dao::AgentRenewal& r : renewals) {
    pipeline.ZAdd(kOnlineAgents, score, r.agent_id);
    const std::string holder = HolderKey(r.agent_id);
    // A renewal without a holder counts as kNone whatever its hold says, so an empty holder is
    // never stored. Deleting or replacing the holder makes an earlier tunnel's late withdrawal
    // fail the script's comparison, which leaves the newer mark alone.
    switch (r.holder.empty() ? dao::AgentRenewal::Hold::kNone : r.hold) {
      case dao::AgentRenewal::Hold::kNone:
        pipeline.Del(holder);
        break;
      case dao::AgentRenewal::Hold::kKeep:
        // An older tunnel's renewal that lands after a newer one's announcement only makes
        // the newer holder last as long as the mark.
        pipeline.Expire(holder, key_life);
        break;
      case dao::AgentRenewal::Hold::kTake:
        pipeline.Set(holder, r.holder, key_life);
        break;
    }
  }
  QueueTrim(pipeline, kOnlineAgents, now_seconds);
  // Grouped so that each connection's set is trimmed and given its lifetime once, however many of
  // its agents are in the batch. The views borrow the text of the renewals, which must stay alive
  // during this call.
  std::map<std::string_view, std::vector<std::string_view>> by_connection;
  for (const dao::AgentRenewal& r : renewals) {
    // An agent without a connection is still marked online in the shared set, but no lookup by
    // connection will find it.
    if (!r.connection_id.empty()) by_connection[r.connection_id].push_back(r.agent_id);
  }
  for (const auto& [connection_id, agents] : by_connection) {
    const std::string key = ConnectionKey(std::string(connection_id));
    for (std::string_view agent_id : agents) pipeline.ZAdd(key, score, agent_id);
    QueueTrim(pipeline, key, now_seconds);
    // Must follow the ZADDs: EXPIRE does nothing on a key that does not exist yet, so a new set
    // would be left without a lifetime.
    pipeline.Expire(key, key_life);
  }
  if (absl::Status status = pipeline.Exec().status(); !status.ok()) {
    logger.Error("Failed storing connected agents", {{"error", status}});
    return status;
  }
  return absl::OkStatus();
}

absl::Status RedisStateDAO::WithdrawAgentsOnline(std::span<const dao::AgentRenewal> withdrawals) {
  Pipeline pipeline = client_.NewPipeline();
  for (const dao::AgentRenewal& w : withdrawals) {
    // Without a holder there is nothing to compare with the stored one, so the mark is left to
    // lapse by itself.
    if (w.holder.empty()) continue;
    const std::string holder = HolderKey(w.agent_id);
    const std::string connection = ConnectionKey(w.connection_id);
    // "3" tells EVAL that the next three arguments are KEYS and the rest ARGV; their order must
    // match the indexes used in the script.
    pipeline.Command(
        {"EVAL", kWithdrawScript, "3", kOnlineAgents, holder, connection, w.agent_id, w.holder});
  }
  if (pipeline.size() == 0) return absl::OkStatus();
  // Only failures count here: a script that answers 0 because another tunnel holds the mark, or
  // none does, still leads to OK.
  if (absl::Status status = pipeline.Exec().status(); !status.ok()) {
    const log::Logger logger =
        withdrawals.size() == 1
            ? logger_.WithFields(
                  {{"conn", withdrawals[0].connection_id}, {"agent", withdrawals[0].agent_id}})
            : logger_.WithField("agents", static_cast<int64_t>(withdrawals.size()));
    logger.Error("Failed withdrawing connected agents", {{"error", status}});
    return status;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<std::string>> RedisStateDAO::GetOnlineAgentIDs() {
  logger_.Trace("GetOnlineAgentIDs()");
  // The lower bound is inclusive, so a score equal to the current second is still online.
  absl::StatusOr<std::vector<std::string>> agents =
      client_.ZRangeByScore(kOnlineAgents, std::to_string(NowSeconds()), "+inf");
  if (!agents.ok()) {
    logger_.Error("Failed looking up connected agent ids", {{"error", agents.status()}});
  }
  return agents;
}

absl::StatusOr<std::vector<std::string>> RedisStateDAO::GetOnlineAgentIDsAmong(
    const std::vector<std::string>& agent_ids) {
  logger_.Trace("GetOnlineAgentIDsAmong()");
  constexpr size_t kNamesPerCommand = 1000;
  // Sorting and removing duplicates names each agent once: {"b", "a", "b"} becomes {"a", "b"}. The
  // answer therefore follows sorted order, not the caller's.
  std::vector<std::string> unique = agent_ids;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  const int64_t now_seconds = NowSeconds();
  std::vector<std::string> online;
  // 2,500 names go out as 1,000, 1,000 and 500; an empty list sends no command. A failure in any
  // command discards what earlier ones found.
  for (size_t from = 0; from < unique.size(); from += kNamesPerCommand) {
    const size_t to = std::min(unique.size(), from + kNamesPerCommand);
    std::vector<std::string_view> args{"ZMSCORE", kOnlineAgents};
    args.insert(args.end(), unique.begin() + static_cast<std::ptrdiff_t>(from),
                unique.begin() + static_cast<std::ptrdiff_t>(to));
    const absl::StatusOr<Reply> scores = client_.Do(args);
    if (!scores.ok()) {
      logger_.Error("Failed looking up connected agent ids", {{"error", scores.status()}});
      return scores.status();
    }
    // Scores are matched to names by position alone, so a reply of another length could credit a
    // score to the wrong agent.
    if (scores->type() != Reply::Type::kArray || scores->elements().size() != to - from) {
      const absl::Status odd = absl::InternalError("unexpected reply to ZMSCORE");
      logger_.Error("Failed looking up connected agent ids", {{"error", odd}});
      return odd;
    }
    for (size_t i = 0; i < to - from; ++i) {
      const Reply& score = scores->elements()[i];
      double value = 0;
      // A mark is online through the second its score names, as GetOnlineAgentIDs reads it.
      if (!score.is_nil() && absl::SimpleAtod(score.text(), &value) &&
          value >= static_cast<double>(now_seconds)) {
        // The index i counts within the current command: with from = 1000 and i = 3, the name is
        // unique[1003].
        online.push_back(unique[from + i]);
      }
    }
  }
  return online;
}

// Having no online agent is not an error: the answer is then OK with an empty string, which
// callers must tell apart from an identifier.
absl::StatusOr<std::string> RedisStateDAO::GetOnlineAgentIDByConnectionID(
    const std::string& connection_id) {
  logger_.Trace("GetOnlineAgentIDByConnectionID()");
  absl::StatusOr<std::vector<std::string>> agents =
      client_.ZRangeByScore(ConnectionKey(connection_id), std::to_string(NowSeconds()), "+inf");
  if (!agents.ok()) {
    logger_.Error("Failed looking up connected agent ids for connection",
                  {{"error", agents.status()}, {"conn", connection_id}});
    return agents.status();
  }
  // The online agent with the lowest score.
  if (agents->empty()) return std::string();
  // Redis answers in ascending score order and sorts equal scores by member, so of agents "b" and
  // "a" renewed in one batch, "a" is returned.
  return std::move(agents->front());
}

std::unique_ptr<RedisStateDAO> NewStateDAO(Client& client, std::uint8_t heartbeat_secs) {
  return std::make_unique<RedisStateDAO>(client, heartbeat_secs);
}

}  // namespace vornal::redis
