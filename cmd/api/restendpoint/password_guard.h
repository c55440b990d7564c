#ifndef VORNAL_CMD_API_RESTENDPOINT_PASSWORD_GUARD_H_
#define VORNAL_CMD_API_RESTENDPOINT_PASSWORD_GUARD_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/log/logger.h"

namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::restendpoint {

// Where a password check came from: a Basic credential is sent with every request and may be
// remembered for a while; the password grant's check is made once per sign-in.
enum class PasswordUse { kBasic, kGrant };

// The password checks of the gates and the password grant, guarded against guessing. Failed
// checks are counted in Redis, so that every process sees them, per (user name, peer address)
// and per peer address (an IPv6 address by its /64, see budget::PeerShareKey) in 15-minute windows
// (keys "m:authfail:u:<digest of the user name>: <peer>" and "m:authfail:a:<peer>"); past
// kMaxPairFailures or kMaxPeerFailures the check is answered as a wrong password without running
// bcrypt until the window ends. A success clears its pair's count. A Basic credential that passed
// within kBasicCacheTTL is not hashed again: an in-process cache keyed by an HMAC (under a key
// drawn at start) of the user name, the password and the stored hash, so a changed password or hash
// misses it.
//
// A Redis failure only costs the counting: it is logged and the check runs, so it neither
// lets through what bcrypt refuses nor refuses a correct password.
//
// Owned by the composition root; the gates and the endpoint hold a pointer.
// Thread-safety: any number of checks at once; the cache is guarded by mu_.
class PasswordGuard {
 public:
  // Whether `password` matches the stored `hash`: password::PasswordMatchesHash unless a test
  // counts the calls.
  using Verifier = std::function<bool(std::string_view hash, std::string_view password)>;

  static constexpr int kMaxPairFailures = 10;
  static constexpr int kMaxPeerFailures = 100;
  static constexpr absl::Duration kFailureWindow = absl::Minutes(15);
  static constexpr absl::Duration kBasicCacheTTL = absl::Seconds(60);
  static constexpr size_t kBasicCacheEntries = 10000;

  // REQUIRES: `redis` outlives the guard. `key_prefix` goes before "m:authfail:" (tests keep
  // their keys apart with it).
  explicit PasswordGuard(redis::Client& redis, Verifier verifier = {}, std::string key_prefix = "");

  // Whether `password` is the password whose bcrypt hash is `hash` for the account named
  // `username`, asked by the TCP peer `peer` (an address, with or without ":port").
  // False also when the hashing lane refused the check (see CheckOnLane).
  bool Check(const log::Logger& logger, PasswordUse use, std::string_view username,
             std::string_view peer, std::string_view hash, std::string_view password);
  // As Check, the bcrypt run on the process's hashing lane (password::HashingLane), whose
  // refusal (password::IsLaneFull) comes back as the status. With `counts_as_failure` (an
  // account that may not sign in yet) a match is counted as a failure all the same, so that
  // guessing it is cut off as any other.
  absl::StatusOr<bool> CheckOnLane(const log::Logger& logger, PasswordUse use,
                                   std::string_view username, std::string_view peer,
                                   std::string_view hash, std::string_view password,
                                   bool counts_as_failure = false);

 private:
  // The cache key of one credential: HMAC-SHA256 over the three texts, length-prefixed.
  std::string CacheKey(std::string_view username, std::string_view password,
                       std::string_view hash) const;
  bool Remembered(const std::string& key) ABSL_LOCKS_EXCLUDED(mu_);
  void Remember(const std::string& key) ABSL_LOCKS_EXCLUDED(mu_);

  // Constant after construction.
  redis::Client& redis_;
  const Verifier verifier_;
  const std::string key_prefix_;
  std::string hmac_key_;

  absl::Mutex mu_;
  // Cache key to the time its entry ends; order_ holds the keys oldest first.
  std::unordered_map<std::string, absl::Time> remembered_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> order_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_PASSWORD_GUARD_H_
