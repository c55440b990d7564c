#include "internal/budget/caller_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "internal/budget/holder.h"

namespace vornal::budget {

namespace {

// How long a verified credential keeps its own share without being verified again, and how
// many the process remembers at once.
constexpr auto kVerifiedFor = std::chrono::minutes(5);
constexpr int64_t kVerifiedForNs = std::chrono::nanoseconds(kVerifiedFor).count();
constexpr size_t kVerifiedShards = 16;
constexpr size_t kVerifiedPerShard = 4096;
// How many of the verified credentials it saw last each thread answers for without a lock.
constexpr size_t kRecentPerThread = 8;

struct CredentialDigest {
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const CredentialDigest&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const CredentialDigest& d) {
    return H::combine(std::move(h), d.high, d.low);
  }
};

// Until when (steady-clock nanoseconds) a credential is known as verified, and the holder of
// its account.
struct Known {
  int64_t until = 0;
  uint64_t holder = 0;
};

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The credentials verified lately, by a digest keyed with a secret of the process: a value
// that was never verified cannot be made to look like one that was, and no credential is
// kept in memory. An entry lives until its time is up and its time only grows, so what a
// thread saw of it stays true until that time: each thread answers for the few it saw last
// without touching the shared set.
class VerifiedCredentials {
 public:
  static VerifiedCredentials& Get() {
    static VerifiedCredentials* const instance = new VerifiedCredentials();
    return *instance;
  }

  // SHA-256 of the key, one whole block whose state is made once, and then the value: a
  // request pays for its value's blocks only, with no allocation and no lock.
  CredentialDigest DigestOf(std::string_view value) const {
    CredentialDigest digest;
    if (!keyed_ok_) return digest;
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256_CTX context = keyed_;
    if (!Sha256Update(context, value) || !Sha256Final(context, out)) {
      // Without a digest no value is ever known: every request counts as its address.
      return digest;
    }
    memcpy(&digest.high, out, sizeof(digest.high));
    memcpy(&digest.low, out + sizeof(digest.high), sizeof(digest.low));
    return digest;
  }

  // Until when (steady-clock nanoseconds) `digest` is known as verified, or 0 when it is not
  // at `now`.
  Known KnownUntil(const CredentialDigest& digest, int64_t now) {
    if (digest == CredentialDigest()) return Known();
    if (const Known seen = RecentUntil(digest); seen.until > now) return seen;
    Shard& shard = ShardOf(digest);
    Known known;
    {
      std::shared_lock<std::shared_mutex> lock(shard.mutex);
      auto it = shard.until.find(digest);
      if (it != shard.until.end()) known = it->second;
    }
    if (known.until <= now) return Known();
    Remember(digest, known);
    return known;
  }

  // Records `digest` as verified at `now` for the account whose holder is `holder`; `known` is
  // what KnownUntil said of it.
  void Note(const CredentialDigest& digest, int64_t now, Known known, uint64_t holder) {
    if (digest == CredentialDigest()) return;
    if (known.until - now > kVerifiedForNs / 2 && known.holder == holder) return;
    const Known until{now + kVerifiedForNs, holder};
    Shard& shard = ShardOf(digest);
    {
      std::unique_lock<std::shared_mutex> lock(shard.mutex);
      auto it = shard.until.find(digest);
      if (it != shard.until.end()) {
        it->second = {std::max(it->second.until, until.until), holder};
      } else {
        if (shard.until.size() >= kVerifiedPerShard) {
          absl::erase_if(shard.until,
                         [now](const auto& entry) { return entry.second.until <= now; });
          if (shard.until.size() >= kVerifiedPerShard) return;
        }
        shard.until.emplace(digest, until);
      }
    }
    Remember(digest, until);
  }

 private:
  struct Shard {
    std::shared_mutex mutex;
    absl::flat_hash_map<CredentialDigest, Known> until;
  };
  struct Recent {
    CredentialDigest digest;
    Known known;
  };
  struct RecentOfThread {
    Recent entries[kRecentPerThread];
    size_t next = 0;
  };

  VerifiedCredentials() {
    unsigned char key[SHA256_CBLOCK];
    if (RAND_bytes(key, sizeof(key)) != 1) {
      // No randomness to be had: a key from the clock and the address space still differs
      // from process to process.
      memset(key, 0, sizeof(key));
      const uint64_t fallback = absl::HashOf(SteadyNowNs(), static_cast<const void*>(this));
      memcpy(key, &fallback, sizeof(fallback));
    }
    keyed_ok_ =
        Sha256Init(keyed_) &&
        Sha256Update(keyed_, std::string_view(reinterpret_cast<const char*>(key), sizeof(key)));
    OPENSSL_cleanse(key, sizeof(key));
  }

  // The one-block form of SHA-256 is the only one whose state after the key can be copied
  // without an allocation; OpenSSL 3 keeps it but marks it deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  static bool Sha256Init(SHA256_CTX& context) { return SHA256_Init(&context) == 1; }
  static bool Sha256Update(SHA256_CTX& context, std::string_view data) {
    return SHA256_Update(&context, data.data(), data.size()) == 1;
  }
  static bool Sha256Final(SHA256_CTX& context, unsigned char* out) {
    return SHA256_Final(out, &context) == 1;
  }
#pragma GCC diagnostic pop

  static RecentOfThread& Recents() {
    thread_local RecentOfThread recents;
    return recents;
  }

  static Known RecentUntil(const CredentialDigest& digest) {
    for (const Recent& recent : Recents().entries) {
      if (recent.digest == digest) return recent.known;
    }
    return Known();
  }

  static void Remember(const CredentialDigest& digest, Known until) {
    RecentOfThread& recents = Recents();
    for (Recent& recent : recents.entries) {
      if (recent.digest == digest) {
        recent.known = {std::max(recent.known.until, until.until), until.holder};
        return;
      }
    }
    recents.entries[recents.next] = {digest, until};
    recents.next = (recents.next + 1) % kRecentPerThread;
  }

  Shard& ShardOf(const CredentialDigest& digest) { return shards_[digest.low % kVerifiedShards]; }

  SHA256_CTX keyed_{};
  bool keyed_ok_ = false;
  Shard shards_[kVerifiedShards];
};

// Parses the text of an IPv6 address, without a copy on the heap.
bool ParseIpv6Host(std::string_view text, in6_addr& address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (text.size() >= sizeof(host)) return false;
  memcpy(host, text.data(), text.size());
  return inet_pton(AF_INET6, host, &address) == 1;
}

}  // namespace

uint64_t AddressOf(std::string_view remote) {
  // The host without its port: one client's connections are one caller.
  if (remote.starts_with('[')) {
    in6_addr address{};
    if (ParseIpv6Host(remote.substr(1, remote.find(']') - 1), address)) {
      // An IPv4 address seen through an IPv6 socket is that IPv4 address.
      if (IN6_IS_ADDR_V4MAPPED(&address)) {
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address.s6_addr[12], text, sizeof(text)) != nullptr) {
          return absl::HashOf(std::string_view("remote"), std::string_view(text));
        }
      }
      return absl::HashOf(std::string_view("remote6"),
                          std::string_view(reinterpret_cast<const char*>(address.s6_addr), 8));
    }
    remote = remote.substr(0, remote.find(']') + 1);
  } else if (const size_t colon = remote.find(':');
             colon != std::string_view::npos && remote.rfind(':') == colon) {
    remote = remote.substr(0, colon);
  }
  return absl::HashOf(std::string_view("remote"), remote);
}

void NoteVerifiedCredential(std::string_view authorization, std::string_view account_id) {
  if (authorization.empty() || account_id.empty()) return;
  VerifiedCredentials& verified = VerifiedCredentials::Get();
  const CredentialDigest digest = verified.DigestOf(authorization);
  const int64_t now = SteadyNowNs();
  verified.Note(digest, now, verified.KnownUntil(digest, now), HolderOfAccount(account_id));
}

void NoteVerifiedCredential(std::string_view authorization, const CredentialMemo& memo,
                            std::string_view account_id) {
  if (!memo.made) {
    NoteVerifiedCredential(authorization, account_id);
    return;
  }
  if (account_id.empty()) return;
  VerifiedCredentials::Get().Note({memo.high, memo.low}, SteadyNowNs(),
                                  {memo.known_until_ns, memo.holder}, HolderOfAccount(account_id));
}

std::optional<HolderId> VerifiedCallerOf(std::string_view credential, CredentialMemo& memo) {
  if (credential.empty()) return std::nullopt;
  VerifiedCredentials& verified = VerifiedCredentials::Get();
  const int64_t now = SteadyNowNs();
  if (!memo.made) {
    const CredentialDigest digest = verified.DigestOf(credential);
    memo.made = true;
    memo.high = digest.high;
    memo.low = digest.low;
    const Known known = verified.KnownUntil(digest, now);
    memo.known_until_ns = known.until;
    memo.holder = known.holder;
  }
  if (memo.known_until_ns <= now) return std::nullopt;
  return memo.holder;
}

}  // namespace vornal::budget
