#include "pkg/password/hashing_lane.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/budget/holder.h"
#include "internal/sched/condition.h"
#include "internal/sched/spin_budget.h"
#include "pkg/password/password.h"

namespace vornal::password {
namespace {

constexpr char kLaneFull[] = "Too many password checks at once; try again shortly";

}  // namespace

namespace {

budget::FairShare::Config ThreadsOf(const HashingLane::Options& options) {
  return budget::FairShare::Shaped(std::max<size_t>(1, options.threads));
}

}  // namespace

struct HashingLane::Job {
  Job(absl::FunctionRef<void()> work, budget::HolderId peer) : work(work), peer(peer) {}

  absl::FunctionRef<void()> work;
  const budget::HolderId peer;
  std::mutex mutex;
  sched::Condition done_changed;
  bool done = false;
};

HashingLane::HashingLane(Options options) : options_(options), share_(ThreadsOf(options)) {
  for (size_t i = 0; i < share_.capacity(); ++i) threads_.emplace_back([this]() { Serve(); });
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
  Job job(work, budget::HolderOfAddress(peer));
  if (!share_.Enqueue(
          job.peer, 1, [this, &job]() { Ready(&job); }, options_.max_queued)) {
    return absl::ResourceExhaustedError(kLaneFull);
  }
  std::unique_lock<std::mutex> lock(job.mutex);
  job.done_changed.Wait(lock, [&job]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return job.done; });
  return absl::OkStatus();
}

void HashingLane::Ready(Job* job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready_.push_back(job);
  }
  work_.notify_one();
}

void HashingLane::Serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    work_.wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return stopping_ || !ready_.empty();
    });
    if (ready_.empty()) return;
    Job* job = ready_.front();
    ready_.pop_front();
    lock.unlock();
    job->work();
    const budget::HolderId peer = job->peer;
    {
      // Under the job's lock: the waiter, woken, cannot leave (ending the job) before it is
      // released.
      std::lock_guard<std::mutex> done(job->mutex);
      job->done = true;
      job->done_changed.NotifyAll();
    }
    // The thread goes to the next waiting work, which Ready hands to whichever thread is free.
    share_.Release(peer);
    lock.lock();
  }
}

HashingLane& HashingLane::ForProcess() {
  static HashingLane* const lane = [] {
    const size_t cores = static_cast<size_t>(std::max(1, sched::AvailableCores()));
    Options options;
    // Eight at least, so that eight addresses that each keep a hash running hold one thread
    // each and none of them waits ahead of a newcomer holding none: another caller's hash then
    // starts at the next release, and the kernel shares the cores between the hashes running.
    options.threads = std::clamp<size_t>(cores / 2, 8, 16);
    options.max_queued = 8 * options.threads;
    return new HashingLane(options);
  }();
  return *lane;
}

size_t HashingLane::QueuedForTest() { return share_.waiting(); }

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
