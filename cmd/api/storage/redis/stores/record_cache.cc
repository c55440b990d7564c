#include "cmd/api/storage/redis/stores/record_cache.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/log/log.h"

namespace vornal::redis {
namespace {

// A field that every cached record holds: present in the reply means the entry is there.
constexpr char kPresentField[] = "createdAt";

}  // namespace

void QueueCachedFieldRead(Pipeline& pipeline, const std::string& key, std::string_view field) {
  pipeline.Command({"HMGET", key, field, kPresentField});
}

std::optional<std::string> CachedFieldOf(const Reply& reply) {
  if (reply.type() != Reply::Type::kArray) return std::nullopt;
  const std::vector<Reply>& fields = reply.elements();
  if (fields.size() != 2 || fields[1].is_nil()) return std::nullopt;
  return fields[0].text();
}

}  // namespace vornal::redis

namespace vornal::redis::cache_internal {
namespace {

// KEYS[1] the entry, KEYS[2] its generation. ARGV: [1] the generation the guard saw (empty:
// none), [2] [3] the server's TIME then, [4] the longest wait since then in microseconds,
// [5] the entry's lifetime in milliseconds, [6] the writer's new generation (empty: the caller
// wrote nothing), [7] the generation's lifetime in milliseconds, [8...] the hash's fields and
// values. Answers 1 when the entry was written, else 0.
constexpr char kCheckedWriteScript[] = R"lua(
local current = redis.call('GET', KEYS[2]) or ''
local now = redis.call('TIME')
local waited = (tonumber(now[1]) - tonumber(ARGV[2])) * 1000000 + tonumber(now[2]) -
    tonumber(ARGV[3])
local holds = current == ARGV[1] and waited >= 0 and waited < tonumber(ARGV[4])
if ARGV[6] ~= '' then
  redis.call('SET', KEYS[2], ARGV[6], 'PX', ARGV[7])
end
if not holds then
  if ARGV[6] ~= '' then redis.call('DEL', KEYS[1]) end
  return 0
end
redis.call('DEL', KEYS[1])
for i = 8, #ARGV, 256 do
  redis.call('HSET', KEYS[1], unpack(ARGV, i, math.min(i + 255, #ARGV)))
end
if #ARGV >= 8 then redis.call('PEXPIRE', KEYS[1], ARGV[5]) end
return 1
)lua";

// Below kGenerationLifetime by this margin, so that a generation set after the guard was
// taken is still there when the script compares.
constexpr absl::Duration kGuardMargin = absl::Seconds(1);

// A generation no other invalidation draws: 128 random bits, in hex.
std::string NewGeneration() {
  thread_local absl::BitGen bits;
  return absl::StrFormat("%016x%016x", absl::Uniform<uint64_t>(bits),
                         absl::Uniform<uint64_t>(bits));
}

std::string Milliseconds(absl::Duration duration) {
  return absl::StrCat(absl::ToInt64Milliseconds(duration));
}

// The guard from the replies of GET (unless `key` is empty) and TIME, last in `replies`.
absl::StatusOr<WriteGuard> GuardOf(std::string_view key, std::string generation,
                                   const std::vector<Reply>& replies) {
  if (replies.empty() || replies.back().elements().size() != 2) {
    return absl::InternalError("TIME answered no seconds and microseconds");
  }
  const std::vector<Reply>& time = replies.back().elements();
  return WriteGuard{std::string(key), std::move(generation), time[0].text(), time[1].text()};
}

}  // namespace

void LogFailure(std::string_view message, const absl::Status& error) {
  log::Error(message, {{"error", error}});
}

std::string GenerationKey(std::string_view key) {
  std::string generation_key = "g:";
  generation_key.append(key);
  return generation_key;
}

void QueueInvalidation(Pipeline& pipeline, std::string_view key) {
  pipeline.Del(key).Set(GenerationKey(key), NewGeneration(), kGenerationLifetime);
}

absl::StatusOr<WriteGuard> TakeGuard(Client& client, std::string_view key) {
  Pipeline pipeline = client.NewPipeline();
  const std::string generation_key = GenerationKey(key);
  if (!key.empty()) pipeline.Command({"GET", generation_key});
  pipeline.Command({"TIME"});
  absl::StatusOr<std::vector<Reply>> replies = pipeline.Exec();
  if (!replies.ok()) return replies.status();
  std::string generation = key.empty() ? std::string() : replies->front().text();
  return GuardOf(key, std::move(generation), *replies);
}

absl::StatusOr<WriteGuard> InvalidateForRefill(Client& client, std::string_view key) {
  std::string generation = NewGeneration();
  Pipeline pipeline = client.NewPipeline();
  pipeline.Del(key).Set(GenerationKey(key), generation, kGenerationLifetime).Command({"TIME"});
  absl::StatusOr<std::vector<Reply>> replies = pipeline.Exec();
  if (!replies.ok()) return replies.status();
  return GuardOf(key, std::move(generation), *replies);
}

void QueueCheckedWrite(Pipeline& pipeline, std::string_view key, const WriteGuard& guard,
                       bool invalidates, const HashFields& fields) {
  if (!guard.key.empty() && guard.key != key) {
    // The answer is another record than the one guarded: nothing is known of its generation.
    if (invalidates) QueueInvalidation(pipeline, key);
    return;
  }
  const std::string generation_key = GenerationKey(key);
  const std::string longest_wait =
      absl::StrCat(absl::ToInt64Microseconds(kGenerationLifetime - kGuardMargin));
  const std::string lifetime = Milliseconds(kRecordCacheLifetime);
  const std::string new_generation = invalidates ? NewGeneration() : std::string();
  const std::string generation_lifetime = Milliseconds(kGenerationLifetime);
  std::vector<std::string_view> args = {"EVAL",        kCheckedWriteScript, "2",
                                        key,           generation_key,      guard.generation,
                                        guard.seconds, guard.micros,        longest_wait,
                                        lifetime,      new_generation,      generation_lifetime};
  args.reserve(args.size() + 2 * fields.size());
  for (const auto& [field, value] : fields) {
    args.push_back(field);
    args.push_back(value);
  }
  pipeline.Command(std::span<const std::string_view>(args));
}

}  // namespace vornal::redis::cache_internal
