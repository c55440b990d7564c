#include "internal/net/handler_admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "internal/net/fiber.h"
#include "internal/net/request.h"
#include "internal/net/worker_pool.h"
#include "pkg/log/log.h"

namespace vornal::net {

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
  int64_t KnownUntil(const CredentialDigest& digest, int64_t now) {
    if (digest == CredentialDigest()) return 0;
    if (const int64_t seen = RecentUntil(digest); seen > now) return seen;
    Shard& shard = ShardOf(digest);
    int64_t until = 0;
    {
      std::shared_lock<std::shared_mutex> lock(shard.mutex);
      auto it = shard.until.find(digest);
      if (it != shard.until.end()) until = it->second;
    }
    if (until <= now) return 0;
    Remember(digest, until);
    return until;
  }

  // Records `digest` as verified at `now`; `known_until` is what KnownUntil said of it.
  void Note(const CredentialDigest& digest, int64_t now, int64_t known_until) {
    if (digest == CredentialDigest()) return;
    if (known_until - now > kVerifiedForNs / 2) return;
    const int64_t until = now + kVerifiedForNs;
    Shard& shard = ShardOf(digest);
    {
      std::unique_lock<std::shared_mutex> lock(shard.mutex);
      auto it = shard.until.find(digest);
      if (it != shard.until.end()) {
        it->second = std::max(it->second, until);
      } else {
        if (shard.until.size() >= kVerifiedPerShard) {
          absl::erase_if(shard.until, [now](const auto& entry) { return entry.second <= now; });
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
    absl::flat_hash_map<CredentialDigest, int64_t> until;
  };
  struct Recent {
    CredentialDigest digest;
    int64_t until = 0;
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

  static int64_t RecentUntil(const CredentialDigest& digest) {
    for (const Recent& recent : Recents().entries) {
      if (recent.digest == digest) return recent.until;
    }
    return 0;
  }

  static void Remember(const CredentialDigest& digest, int64_t until) {
    RecentOfThread& recents = Recents();
    for (Recent& recent : recents.entries) {
      if (recent.digest == digest) {
        recent.until = std::max(recent.until, until);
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

uint64_t AddressOf(const Request& request) {
  // The host without its port: one client's connections are one caller.
  std::string_view remote = request.RemoteAddress();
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

void NoteVerifiedCredential(std::string_view authorization) {
  if (authorization.empty()) return;
  VerifiedCredentials& verified = VerifiedCredentials::Get();
  const CredentialDigest digest = verified.DigestOf(authorization);
  const int64_t now = SteadyNowNs();
  verified.Note(digest, now, verified.KnownUntil(digest, now));
}

void NoteVerifiedCredential(const Request& request) {
  const Request::CredentialMemo& memo = request.credential_memo();
  if (!memo.made) {
    NoteVerifiedCredential(request.Header("authorization"));
    return;
  }
  VerifiedCredentials::Get().Note({memo.high, memo.low}, SteadyNowNs(), memo.known_until_ns);
}

namespace {

// The caller of `request` when its credential is known as verified.
std::optional<uint64_t> VerifiedCallerOf(const Request& request) {
  const std::string_view credential = request.Header("authorization");
  if (credential.empty()) return std::nullopt;
  VerifiedCredentials& verified = VerifiedCredentials::Get();
  Request::CredentialMemo& memo = request.credential_memo();
  const int64_t now = SteadyNowNs();
  if (!memo.made) {
    const CredentialDigest digest = verified.DigestOf(credential);
    memo.made = true;
    memo.high = digest.high;
    memo.low = digest.low;
    memo.known_until_ns = verified.KnownUntil(digest, now);
  }
  if (memo.known_until_ns <= now) return std::nullopt;
  return absl::HashOf(std::string_view("credential"), memo.high, memo.low);
}

}  // namespace

uint64_t CallerOf(const Request& request) {
  const std::optional<uint64_t> verified = VerifiedCallerOf(request);
  return verified.has_value() ? *verified : AddressOf(request);
}

uint64_t CallerOf(const Request& request, uint64_t address) {
  return VerifiedCallerOf(request).value_or(address);
}

HandlerAdmission::HandlerAdmission(WorkerPool& pool, Options options)
    : pool_(pool), options_(options) {}

bool HandlerAdmission::Submit(uint64_t caller, Task task) {
  std::unique_lock<std::mutex> lock(mutex_);
  Caller& entry = callers_[caller];
  if (running_ < options_.max_running && entry.running < options_.caller_running) {
    ++running_;
    ++entry.running;
    lock.unlock();
    WorkerPool::Task run = [this, caller, task = std::move(task)]() mutable {
      Serve(caller, std::move(task));
    };
    if (pool_.TryHand(run)) return true;
    lock.lock();
    if (running_ > 1) {
      // No thread to be had now, but other handlers run: each gives its thread back when it
      // parks or ends, and the pool hands it this one then.
      lock.unlock();
      pool_.Submit(std::move(run));
      return true;
    }
    // None runs, so no thread will come free: refused.
    run = nullptr;
    Caller& again = callers_[caller];
    --again.running;
    --running_;
    if (again.running == 0 && again.waiting.empty()) callers_.erase(caller);
    lock.unlock();
    LogRefused("no thread could be started for it");
    return false;
  }
  if (queued_ >= options_.max_queued || entry.waiting.size() >= options_.caller_queued) {
    const char* why = queued_ >= options_.max_queued ? "the queue of waiting requests is full"
                                                     : "its caller holds its share of the queue";
    if (entry.running == 0 && entry.waiting.empty()) callers_.erase(caller);
    lock.unlock();
    LogRefused(why);
    return false;
  }
  entry.waiting.push_back(std::move(task));
  ++queued_;
  if (!entry.in_turn && entry.running < options_.caller_running) QueueTurn(caller, entry);
  return true;
}

// A handler's fiber's link to the admission: its waits give its place back.
class HandlerAdmission::Place final : public Fiber::Host {
 public:
  Place(HandlerAdmission& admission, uint64_t caller) : admission_(admission), caller_(caller) {}
  void Parked() override { admission_.Parked(caller_); }
  void Resume(absl::AnyInvocable<void() &&> slice) override {
    admission_.Resume(caller_, std::move(slice));
  }

 private:
  HandlerAdmission& admission_;
  const uint64_t caller_;
};

namespace {

// Who takes the next waiting task when a handler ends: the thread that started it when the
// handler ended before that thread's first slice returned, else the fiber's last slice.
enum Handoff : int { kFirstSlice, kParkedAway, kEndedInFirstSlice };

}  // namespace

void HandlerAdmission::Serve(uint64_t caller, Task task) {
  std::vector<Task> resumed;
  while (true) {
    if (!RunOnFiber(caller, task)) return;
    bool more;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      more = Next(caller, task, resumed);
    }
    for (Task& slice : resumed) pool_.Submit(std::move(slice));
    resumed.clear();
    if (!more) return;
  }
}

void HandlerAdmission::Parked(uint64_t caller) {
  std::vector<Task> resumed;
  Task next;
  bool has_next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    has_next = Next(caller, next, resumed, /*parked=*/true);
  }
  StartAll(resumed, has_next, caller, next);
}

void HandlerAdmission::Resume(uint64_t caller, Task slice) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ >= options_.max_running) {
      resuming_.push_back({caller, std::move(slice)});
      return;
    }
    ++running_;
  }
  pool_.Submit(std::move(slice));
}

void HandlerAdmission::StartAll(std::vector<Task>& resumed, bool has_next, uint64_t next_caller,
                                Task& next) {
  for (Task& slice : resumed) pool_.Submit(std::move(slice));
  if (!has_next) return;
  pool_.Submit([this, next_caller, next = std::move(next)]() mutable {
    Serve(next_caller, std::move(next));
  });
}

bool HandlerAdmission::RunOnFiber(uint64_t caller, Task& task) {
  auto handoff = std::make_shared<std::atomic<int>>(kFirstSlice);
  Fiber::Body body = [this, caller, handoff, task = std::move(task)]() mutable {
    std::move(task)();
    // Its captures go before the next task runs.
    task = nullptr;
    int expected = kFirstSlice;
    if (handoff->compare_exchange_strong(expected, kEndedInFirstSlice, std::memory_order_acq_rel)) {
      return;
    }
    Ended(caller);
  };
  // The fiber's waits give its place back through `place`, which the body keeps alive.
  std::shared_ptr<Place> place;
  if (options_.parked_give_place) {
    place = std::make_shared<Place>(*this, caller);
    body = [place, body = std::move(body)]() mutable {
      std::move(body)();
      body = nullptr;
    };
  }
  if (!Fiber::Run(pool_, body, Fiber::Blocking::kInPlace, place.get())) {
    // No stack to be had: the handler holds its thread while it waits, as a task does.
    std::move(body)();
    return true;
  }
  int expected = kFirstSlice;
  return !handoff->compare_exchange_strong(expected, kParkedAway, std::memory_order_acq_rel);
}

void HandlerAdmission::Ended(uint64_t caller) {
  Task next;
  std::vector<Task> resumed;
  bool has_next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    has_next = Next(caller, next, resumed);
  }
  // Handed to a thread: the fiber's own thread is still inside the fiber's last slice.
  StartAll(resumed, has_next, caller, next);
}

bool HandlerAdmission::Next(uint64_t& caller, Task& task, std::vector<Task>& resumed, bool parked) {
  auto it = parked ? callers_.end() : callers_.find(caller);
  if (it != callers_.end()) {
    Caller& ended = it->second;
    --ended.running;
    if (!ended.waiting.empty()) {
      if (!ended.in_turn) QueueTurn(caller, ended);
    } else if (ended.running == 0) {
      callers_.erase(it);
    }
  }
  --running_;
  // A woken handler has been admitted before: it goes on ahead of the new ones.
  while (!resuming_.empty() && running_ < options_.max_running) {
    Resuming& woken = resuming_.front();
    ++running_;
    resumed.push_back(std::move(woken.slice));
    resuming_.pop_front();
  }
  while (!turns_.empty() && running_ < options_.max_running) {
    const uint64_t id = turns_.front();
    turns_.pop_front();
    auto next = callers_.find(id);
    if (next == callers_.end()) continue;
    Caller& entry = next->second;
    entry.in_turn = false;
    if (entry.waiting.empty() || entry.running >= options_.caller_running) continue;
    task = std::move(entry.waiting.front());
    entry.waiting.pop_front();
    --queued_;
    ++entry.running;
    ++running_;
    if (!entry.waiting.empty() && entry.running < options_.caller_running) QueueTurn(id, entry);
    caller = id;
    return true;
  }
  return false;
}

void HandlerAdmission::QueueTurn(uint64_t id, Caller& caller) {
  caller.in_turn = true;
  turns_.push_back(id);
}

void HandlerAdmission::LogRefused(const char* why) {
  refused_since_log_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_refusal_log_ns_.load(std::memory_order_relaxed);
  if (now - last < int64_t{1'000'000'000} && last != 0) return;
  if (!last_refusal_log_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const uint64_t refused = refused_since_log_.exchange(0, std::memory_order_relaxed);
  log::Warn("Refused requests: every request thread is busy", {{"reason", why},
                                                               {"refused", refused},
                                                               {"maxRunning", options_.max_running},
                                                               {"maxQueued", options_.max_queued}});
}

size_t HandlerAdmission::RunningForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

size_t HandlerAdmission::QueuedForTest() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

}  // namespace vornal::net
