#include "pkg/password/hashing_lane.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/budget/peer_address.h"
#include "internal/sched/condition.h"
#include "pkg/password/password.h"

namespace vornal::password {
namespace {

constexpr char kLaneFull[] = "Too many password checks at once; try again shortly";

}  // namespace

struct HashingLane::Job {
  Job(absl::FunctionRef<void()> work, std::string peer) : work(work), peer(std::move(peer)) {}

  absl::FunctionRef<void()> work;
  std::string peer;
  std::mutex mutex;
  sched::Condition done_changed;
  bool done = false;
};

HashingLane::HashingLane(Options options) : options_(options) {
  const size_t threads = std::max<size_t>(1, options_.threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this]() { Serve(); });
}

HashingLane::~HashingLane() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

absl::Status HashingLane::Run(std::string_view peer, absl::FunctionRef<void()> work) {
  Job job(work, budget::PeerShareKey(peer));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Peer& entry = peers_[job.peer];
    if (entry.held >= std::max<size_t>(1, options_.per_peer) || queued_ >= options_.max_queued) {
      if (entry.held == 0) peers_.erase(job.peer);
      return absl::ResourceExhaustedError(kLaneFull);
    }
    ++entry.held;
    ++queued_;
    if (entry.waiting.empty()) turns_.push_back(job.peer);
    entry.waiting.push_back(&job);
  }
  work_.notify_one();
  std::unique_lock<std::mutex> lock(job.mutex);
  job.done_changed.Wait(lock, [&job]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return job.done; });
  return absl::OkStatus();
}

HashingLane::Job* HashingLane::Next(std::unique_lock<std::mutex>& lock) {
  work_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return stopping_ || !turns_.empty();
  });
  if (turns_.empty()) return nullptr;
  std::string peer = std::move(turns_.front());
  turns_.pop_front();
  Peer& entry = peers_[peer];
  Job* job = entry.waiting.front();
  entry.waiting.pop_front();
  --queued_;
  // A peer with more waiting goes to the back: every other peer's work comes first.
  if (!entry.waiting.empty()) turns_.push_back(std::move(peer));
  return job;
}

void HashingLane::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (Job* job = Next(lock)) {
    lock.unlock();
    job->work();
    const std::string peer = job->peer;
    {
      // Under the job's lock: the waiter, woken, cannot leave (ending the job) before it is
      // released.
      std::lock_guard<std::mutex> done(job->mutex);
      job->done = true;
      job->done_changed.NotifyAll();
    }
    lock.lock();
    auto it = peers_.find(peer);
    if (it != peers_.end() && --it->second.held == 0) peers_.erase(it);
  }
}

HashingLane& HashingLane::ForProcess() {
  static HashingLane* const lane = [] {
    const size_t cores = std::max(1u, std::thread::hardware_concurrency());
    Options options;
    options.threads = std::clamp<size_t>(cores / 2, 2, 8);
    options.max_queued = 8 * options.threads;
    options.per_peer = std::max<size_t>(2, options.max_queued / 4);
    return new HashingLane(options);
  }();
  return *lane;
}

size_t HashingLane::QueuedForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

bool IsLaneFull(const absl::Status& status) {
  return absl::IsResourceExhausted(status) && status.message() == kLaneFull;
}

absl::StatusOr<std::string> HashPasswordOnLane(std::string_view peer, std::string_view password) {
  std::optional<absl::StatusOr<std::string>> hash;
  absl::Status ran = HashingLane::ForProcess().Run(
      peer, [&hash, password]() { hash.emplace(HashPassword(password)); });
  if (!ran.ok()) return ran;
  return *std::move(hash);
}

absl::StatusOr<bool> PasswordMatchesHashOnLane(std::string_view peer, std::string_view hash,
                                               std::string_view password) {
  bool matches = false;
  absl::Status ran = HashingLane::ForProcess().Run(
      peer, [&matches, hash, password]() { matches = PasswordMatchesHash(hash, password); });
  if (!ran.ok()) return ran;
  return matches;
}

}  // namespace vornal::password
