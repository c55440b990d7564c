#include "cmd/api/storage/redis/lock.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/storage/redis/client.h"
#include "pkg/log/log.h"

namespace vornal::redis {
namespace {

// Deletes KEYS[1] only while it holds ARGV[1].
constexpr char kReleaseScript[] =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) "
    "else return 0 end";

absl::StatusOr<std::string> NewLockToken() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return absl::InternalError("Failed drawing random bytes for a lock token");
  }
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

absl::StatusOr<RedisLock> RedisLock::Acquire(Client& client, std::string key,
                                             absl::Duration lifetime, absl::Duration retry,
                                             absl::Duration give_up) {
  const absl::Time first_attempt = absl::Now();
  for (;;) {
    absl::StatusOr<std::optional<RedisLock>> taken = TryAcquire(client, key, lifetime);
    if (!taken.ok()) return taken.status();
    if (taken->has_value()) return **std::move(taken);
    if (absl::Now() - first_attempt >= give_up) {
      return absl::UnavailableError(absl::StrCat("lock ", key, " is held by another holder"));
    }
    absl::SleepFor(retry);
  }
}

absl::StatusOr<std::optional<RedisLock>> RedisLock::TryAcquire(Client& client, std::string key,
                                                               absl::Duration lifetime) {
  absl::StatusOr<std::string> token = NewLockToken();
  if (!token.ok()) return token.status();
  const std::string px = absl::StrCat(std::max<int64_t>(1, absl::ToInt64Milliseconds(lifetime)));
  absl::StatusOr<Reply> reply = client.Do({"SET", key, *token, "NX", "PX", px});
  if (!reply.ok()) return reply.status();
  if (reply->is_nil()) return std::optional<RedisLock>();
  return std::optional<RedisLock>(RedisLock(client, std::move(key), *std::move(token)));
}

RedisLock::RedisLock(Client& client, std::string key, std::string token)
    : client_(&client), key_(std::move(key)), token_(std::move(token)) {}

RedisLock::RedisLock(RedisLock&& other) noexcept
    : client_(other.client_),
      key_(std::move(other.key_)),
      token_(std::exchange(other.token_, std::string())) {}

RedisLock& RedisLock::operator=(RedisLock&& other) noexcept {
  if (this != &other) {
    (void)Release();
    client_ = other.client_;
    key_ = std::move(other.key_);
    token_ = std::exchange(other.token_, std::string());
  }
  return *this;
}

RedisLock::~RedisLock() {
  if (absl::Status released = Release(); !released.ok()) {
    log::Error("Failed releasing a distributed lock", {{"error", released}, {"key", key_}});
  }
}

absl::Status RedisLock::Release() {
  if (token_.empty()) return absl::OkStatus();
  const std::string token = std::exchange(token_, std::string());
  absl::StatusOr<Reply> reply = client_->Do({"EVAL", kReleaseScript, "1", key_, token});
  return reply.status();
}

}  // namespace vornal::redis
