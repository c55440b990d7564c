/*
 * Runs device reconfigurations on a pool of threads, one call per device at a time. A submission
 * first obtains room in the fair share, then takes a sequence number and joins its owner's deque
 * under `mu_`, from which workers take jobs owner by owner. `pending_` keeps the newest number
 * naming each device, so that older entries can be skipped, while workers and ReconfigureNow()
 * both claim a device in `running_` through AwaitTurn().
 */
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"

#include <algorithm>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::usergrpcserver {

ReconfigurationQueue::ReconfigurationQueue(Reconfigure reconfigure, size_t workers, size_t capacity)
    : reconfigure_(std::move(reconfigure)),
      entries_share_(
          budget::FairShare::Shaped(capacity, 0, budget::FairShare::Newcomer::kQuarter)) {
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

ReconfigurationQueue::~ReconfigurationQueue() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  // Joined outside the lock, since workers need `mu_` to finish. Each returns only when no job
  // waits, so queued work is run first.
  for (std::thread& worker : workers_) worker.join();
}

void ReconfigurationQueue::Submit(const std::string& owner, std::vector<std::string> device_ids) {
  device_ids = stringarray::Unique(device_ids, /*preserve_order=*/true);
  if (device_ids.empty()) return;
  const size_t entries = device_ids.size();
  Job job;
  job.device_ids = std::move(device_ids);
  Enqueue(owner, std::move(job), entries);
}

void ReconfigurationQueue::SubmitLookup(const std::string& owner, DeviceLookup lookup) {
  Job job;
  job.lookup = std::move(lookup);
  Enqueue(owner, std::move(job), 1);
}

void ReconfigurationQueue::Enqueue(const std::string& owner, Job job, size_t entries) {
  job.holder = owner.empty() ? budget::kServerHolder : budget::HolderOfAccount(owner);
  // A job larger than a user alone may queue would never fit: it waits for that much room.
  job.charged = std::min(entries, budget::GeneralUnits(entries_share_.config()));
  if (!entries_share_.TryAcquire(job.holder, job.charged)) {
    log::WithField("component", "UserGrpcServer")
        .Warn("Reconfiguration queue full", {{"queued", entries_share_.held()}});
    entries_share_.Acquire(job.holder, job.charged, budget::FairShare::Clock::time_point::max());
  }
  // Taken only after the room is obtained: workers give room back while holding `mu_`, so waiting
  // for room under the lock would block them for good. Numbers therefore follow the order of
  // joining the queue, not of calling Submit().
  absl::MutexLock lock(&mu_);
  job.seq = next_seq_++;
  if (job.lookup == nullptr) CountEntries(job.device_ids, job.seq);
  std::deque<Job>& own = jobs_[owner];
  if (own.empty()) turns_.push_back(owner);
  own.push_back(std::move(job));
  ++waiting_jobs_;
}

ReconfigurationQueue::Job ReconfigurationQueue::TakeJob() {
  std::string owner = std::move(turns_.front());
  turns_.pop_front();
  auto own = jobs_.find(owner);
  Job job = std::move(own->second.front());
  own->second.pop_front();
  --waiting_jobs_;
  // A user with more jobs waits behind every other user's next job.
  if (own->second.empty()) {
    jobs_.erase(own);
  } else {
    turns_.push_back(std::move(owner));
  }
  return job;
}

void ReconfigurationQueue::CountEntries(const std::vector<std::string>& ids, std::uint64_t seq) {
  for (const std::string& id : ids) {
    Pending& pending = pending_[id];
    // A lookup's ids are counted late under its old number: if job 5 yields a device that job 6
    // already named, the newest stays 6 and job 5 skips it.
    if (pending.newest_seq < seq) pending.newest_seq = seq;
    ++pending.count;
  }
}

void ReconfigurationQueue::ReleaseEntry(Job& job, const std::string& id) {
  // The charge may be smaller than the number of ids: a lookup charged 1 that yields 3 gives room
  // back on the first release and nothing on the other two.
  if (job.charged > 0) {
    --job.charged;
    entries_share_.Release(job.holder);
  }
  auto it = pending_.find(id);
  if (it != pending_.end() && --it->second.count == 0) pending_.erase(it);
}

void ReconfigurationQueue::Work() {
  absl::MutexLock lock(&mu_);
  for (;;) {
    mu_.Await(absl::Condition(
        +[](ReconfigurationQueue* q)
             ABSL_EXCLUSIVE_LOCKS_REQUIRED(q->mu_) { return q->waiting_jobs_ > 0 || q->stopping_; },
        this));
    if (waiting_jobs_ == 0) return;  // stopping, nothing left
    Job job = TakeJob();
    ++busy_workers_;

    if (job.lookup != nullptr) {
      mu_.Unlock();
      std::vector<std::string> ids = stringarray::Unique(job.lookup(), /*preserve_order=*/true);
      mu_.Lock();
      CountEntries(ids, job.seq);
      job.device_ids = std::move(ids);
    }

    for (const std::string& id : job.device_ids) {
      // The wait releases `mu_`, so a newer job may arrive during it; the check for one has to
      // come afterwards.
      AwaitTurn(id);
      // A later job, or a run made meanwhile, names this device too: it reads the newer record.
      auto pending = pending_.find(id);
      if (pending != pending_.end() && pending->second.newest_seq > job.seq) {
        // AwaitTurn() has claimed the device even though it is not run; left in the set, it would
        // keep later calls for it waiting forever.
        running_.erase(id);
        ReleaseEntry(job, id);
        continue;
      }
      mu_.Unlock();
      reconfigure_(id).IgnoreError();
      mu_.Lock();
      running_.erase(id);
      ReleaseEntry(job, id);
    }
    // What the job still holds (a lookup that found nothing, say) goes back with it.
    if (job.charged > 0) entries_share_.Release(job.holder, std::exchange(job.charged, 0));
    --busy_workers_;
  }
}

void ReconfigurationQueue::AwaitTurn(const std::string& id) {
  struct Wait {
    ReconfigurationQueue* queue;
    const std::string* id;
  } wait{this, &id};
  ++turn_waiters_;
  // Await returns with the lock held and the condition true, so no other claimant can get in
  // before the insert below.
  mu_.Await(absl::Condition(
      +[](Wait* w) ABSL_NO_THREAD_SAFETY_ANALYSIS { return !w->queue->running_.contains(*w->id); },
      &wait));
  --turn_waiters_;
  running_.insert(id);
}

absl::Status ReconfigurationQueue::ReconfigureNow(const std::string& device_id) {
  {
    absl::MutexLock lock(&mu_);
    // What is queued for the device now would read an older record than this run; jobs
    // submitted later still run.
    if (auto pending = pending_.find(device_id); pending != pending_.end()) {
      // With 7 as the device's newest number and 8 next, this stores 8: the entry of job 7 is
      // skipped, while a later job gets at least 9 and runs.
      pending->second.newest_seq = next_seq_++;
    }
    AwaitTurn(device_id);
  }
  absl::Status result = reconfigure_(device_id);
  absl::MutexLock lock(&mu_);
  running_.erase(device_id);
  return result;
}

void ReconfigurationQueue::WaitIdleForTest() {
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(
      +[](ReconfigurationQueue* q) ABSL_EXCLUSIVE_LOCKS_REQUIRED(q->mu_) {
        // A job that was taken no longer waits but may still be running, so both counts must be
        // zero.
        return q->waiting_jobs_ == 0 && q->busy_workers_ == 0;
      },
      this));
}

bool ReconfigurationQueue::WaitForTurnWaitersForTest(size_t n, absl::Duration timeout) {
  absl::MutexLock lock(&mu_);
  struct Wait {
    ReconfigurationQueue* queue;
    size_t n;
  } wait{this, n};
  return mu_.AwaitWithTimeout(
      absl::Condition(
          +[](Wait* w) ABSL_NO_THREAD_SAFETY_ANALYSIS { return w->queue->turn_waiters_ >= w->n; },
          &wait),
      timeout);
}

}  // namespace vornal::usergrpcserver
