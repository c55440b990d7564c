#include "cmd/api/restendpoint/password_guard.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/pipeline.h"
#include "cmd/api/storage/redis/reply.h"
#include "internal/budget/peer_address.h"
#include "pkg/log/log.h"
#include "pkg/password/hashing_lane.h"
#include "pkg/password/password.h"
#include "pkg/util/sha256.h"

namespace vornal::restendpoint {
namespace {

// The count of a GET reply; 0 for an absent key.
int64_t Count(const redis::Reply& reply) {
  int64_t count = 0;
  if (!reply.is_nil() && !absl::SimpleAtoi(reply.text(), &count)) return 0;
  return count;
}

}  // namespace

PasswordGuard::PasswordGuard(redis::Client& redis, Verifier verifier, std::string key_prefix)
    : redis_(redis),
      verifier_(verifier ? std::move(verifier)
                         : Verifier([](std::string_view hash, std::string_view password) {
                             return password::PasswordMatchesHash(hash, password);
                           })),
      key_prefix_(std::move(key_prefix)) {
  std::array<unsigned char, 32> key;
  // Without randomness the cache could not be keyed safely: the process must not start.
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  hmac_key_.assign(reinterpret_cast<const char*>(key.data()), key.size());
}

std::string PasswordGuard::CacheKey(std::string_view username, std::string_view password,
                                    std::string_view hash) const {
  std::string message;
  for (std::string_view part : {username, password, hash}) {
    absl::StrAppend(&message, part.size(), ":", absl::string_view(part.data(), part.size()));
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), hmac_key_.data(), static_cast<int>(hmac_key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  OPENSSL_cleanse(message.data(), message.size());
  return std::string(reinterpret_cast<const char*>(mac), length);
}

bool PasswordGuard::Remembered(const std::string& key) {
  absl::MutexLock lock(&mu_);
  const auto it = remembered_.find(key);
  return it != remembered_.end() && absl::Now() < it->second;
}

void PasswordGuard::Remember(const std::string& key) {
  absl::MutexLock lock(&mu_);
  const auto [it, added] = remembered_.insert_or_assign(key, absl::Now() + kBasicCacheTTL);
  if (!added) return;
  order_.push_back(key);
  while (order_.size() > kBasicCacheEntries) {
    remembered_.erase(order_.front());
    order_.pop_front();
  }
}

bool PasswordGuard::Check(const log::Logger& logger, PasswordUse use, std::string_view username,
                          std::string_view peer, std::string_view hash, std::string_view password) {
  const absl::StatusOr<bool> matches = CheckOnLane(logger, use, username, peer, hash, password);
  return matches.ok() && *matches;
}

absl::StatusOr<bool> PasswordGuard::CheckOnLane(const log::Logger& logger, PasswordUse use,
                                                std::string_view username, std::string_view peer,
                                                std::string_view hash, std::string_view password,
                                                bool counts_as_failure) {
  std::string cache_key;
  if (use == PasswordUse::kBasic) {
    cache_key = CacheKey(username, password, hash);
    if (Remembered(cache_key)) return true;
  }
  const std::string address = budget::PeerShareKey(peer);
  const absl::StatusOr<std::string> user_digest = util::Sha256Hex(username);
  // Only a broken crypto library gets here; no count may be kept under a wrong key.
  if (!user_digest.ok()) log::Fatal("Failed computing SHA-256 digest");
  const std::string pair_key =
      absl::StrCat(key_prefix_, "m:authfail:u:", *user_digest, ":", address);
  const std::string peer_key = absl::StrCat(key_prefix_, "m:authfail:a:", address);
  absl::StatusOr<std::vector<redis::Reply>> counts =
      redis_.NewPipeline().Command({"GET", pair_key}).Command({"GET", peer_key}).Exec();
  if (!counts.ok() || counts->size() != 2) {
    logger.Error("Failed reading failed password checks; checking anyway",
                 {{"error", counts.ok() ? absl::InternalError("short reply") : counts.status()}});
  } else if (Count((*counts)[0]) >= kMaxPairFailures || Count((*counts)[1]) >= kMaxPeerFailures) {
    logger.Warn("Too many failed password checks; refusing without checking", {{"peer", address}});
    return false;
  }

  const std::string window = absl::StrCat(absl::ToInt64Seconds(kFailureWindow));
  bool matched = false;
  const absl::Status ran = password::HashingLane::ForProcess().Run(
      peer, [this, &matched, hash, password]() { matched = verifier_(hash, password); });
  if (!ran.ok()) return ran;
  if (matched && !counts_as_failure) {
    if (absl::StatusOr<redis::Reply> cleared = redis_.Do({"DEL", pair_key}); !cleared.ok()) {
      logger.Error("Failed clearing failed password checks", {{"error", cleared.status()}});
    }
    if (use == PasswordUse::kBasic) Remember(cache_key);
    return true;
  }
  // The window starts with the first failure and is not extended by later ones.
  absl::StatusOr<std::vector<redis::Reply>> counted =
      redis_.NewPipeline()
          .Command({"SET", pair_key, "0", "EX", window, "NX"})
          .Command({"INCR", pair_key})
          .Command({"SET", peer_key, "0", "EX", window, "NX"})
          .Command({"INCR", peer_key})
          .Exec();
  if (!counted.ok()) {
    logger.Error("Failed counting a failed password check", {{"error", counted.status()}});
  }
  return matched;
}

}  // namespace vornal::restendpoint
