#ifndef VORNAL_CMD_API_USERGRPCSERVER_RECONFIGURATION_QUEUE_H_
#define VORNAL_CMD_API_USERGRPCSERVER_RECONFIGURATION_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "internal/budget/fair_share.h"
#include "internal/budget/holder.h"

namespace vornal::usergrpcserver {

// The one queue through which the user service reconfigures devices after its writes. A job is
// one request's device identifiers in the order collected (or a lookup, run on a worker, that
// yields them), submitted for a user. A fixed pool of workers takes the users' jobs in turn
// (one job of each user with jobs waiting, then the next of each), each user's first in, first
// out, and runs each job's devices one after another, calling `reconfigure` with the
// identifier, so that each device is generated from its record as stored when its turn comes.
// A user who submits thousands of devices delays the others by one job each round at most.
//
// Guarantees: never two calls for one device at once; an entry whose device a later job also
// names is skipped (the later entry reads the newer record); at most `capacity` device entries
// wait, shared between the users by the fair share of internal/budget/budgets.h (a user alone
// may queue all but the reserve, users together each up to their fair part, and a user who
// queues little is served from the reserve at once), and Submit() waits for room past its
// user's part (nothing is dropped), a caller on a fiber parked rather than holding its thread,
// until the entries of others are processed. A job larger than a user alone may queue is
// charged as that much; a lookup job counts as one entry, and the devices its lookup yields are
// run at once by the worker that took it. Jobs do not follow any request, are never cancelled
// and report nothing.
//
// Thread-safety: Submit() and SubmitLookup() may be called from any thread or fiber. The
// destructor runs what is queued, then stops the workers.
class ReconfigurationQueue {
 public:
  // Its result reaches only ReconfigureNow()'s caller; queued runs report nothing.
  using Reconfigure = std::function<absl::Status(const std::string& device_id)>;
  using DeviceLookup = std::function<std::vector<std::string>()>;

  static constexpr size_t kWorkers = 4;
  static constexpr size_t kCapacity = 100'000;

  explicit ReconfigurationQueue(Reconfigure reconfigure, size_t workers = kWorkers,
                                size_t capacity = kCapacity);
  ~ReconfigurationQueue();
  ReconfigurationQueue(const ReconfigurationQueue&) = delete;
  ReconfigurationQueue& operator=(const ReconfigurationQueue&) = delete;

  // Queues one job of `device_ids` (each identifier once, first occurrence kept); an empty job
  // is not queued. Waits while its user's part of the queue is full, logging "Reconfiguration
  // queue full" once. `owner` is the user the job is done for (empty: the server's own): users'
  // jobs are taken in turn, and share the queue's entries.
  void Submit(const std::string& owner, std::vector<std::string> device_ids);
  // As Submit, for no particular user (all such jobs share one turn).
  void Submit(std::vector<std::string> device_ids) { Submit(std::string(), std::move(device_ids)); }
  // Queues a job whose devices `lookup` gives when a worker takes it; it counts as one entry
  // until then.
  void SubmitLookup(const std::string& owner, DeviceLookup lookup);
  void SubmitLookup(DeviceLookup lookup) { SubmitLookup(std::string(), std::move(lookup)); }

  // Runs `reconfigure` for `device_id` on the calling thread, after any running call for that
  // device has returned and before any later one starts, and answers its result. Entries of
  // the device queued before the call are skipped: this run reads the newer record.
  absl::Status ReconfigureNow(const std::string& device_id);

  // Blocks until nothing is queued and no worker runs a job.
  void WaitIdleForTest();
  // Blocks until at least `n` calls wait for a running call of their device to return; false
  // when `timeout` passed first.
  bool WaitForTurnWaitersForTest(size_t n, absl::Duration timeout);

 private:
  struct Job {
    std::uint64_t seq = 0;
    std::vector<std::string> device_ids;
    DeviceLookup lookup;
    // Its user in the share of the entries, and the entries it holds there.
    budget::HolderId holder = budget::kServerHolder;
    size_t charged = 0;
  };

  void Enqueue(const std::string& owner, Job job, size_t entries);
  // The next job, users taken in turn. REQUIRES: some job waits.
  Job TakeJob() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Work();
  // Registers `ids` as unprocessed entries of the job numbered `seq`.
  void CountEntries(const std::vector<std::string>& ids, std::uint64_t seq)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Marks one entry of `job` for `id` processed, and gives its room in the queue back.
  void ReleaseEntry(Job& job, const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until no call for `id` runs, then marks it running.
  void AwaitTurn(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const Reconfigure reconfigure_;
  // The device entries waiting, by user.
  budget::FairShare entries_share_;

  absl::Mutex mu_;
  // Waiting jobs by user, and the users with jobs waiting in the order they are served.
  absl::flat_hash_map<std::string, std::deque<Job>> jobs_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> turns_ ABSL_GUARDED_BY(mu_);
  size_t waiting_jobs_ ABSL_GUARDED_BY(mu_) = 0;
  std::uint64_t next_seq_ ABSL_GUARDED_BY(mu_) = 1;
  // Per device: the newest job (or ReconfigureNow() run) that names it and how many of its
  // entries are unprocessed.
  struct Pending {
    std::uint64_t newest_seq = 0;
    size_t count = 0;
  };
  absl::flat_hash_map<std::string, Pending> pending_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<std::string> running_ ABSL_GUARDED_BY(mu_);
  size_t busy_workers_ ABSL_GUARDED_BY(mu_) = 0;
  // Calls inside AwaitTurn() waiting for their device.
  size_t turn_waiters_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;

  std::vector<std::thread> workers_;
};

}  // namespace vornal::usergrpcserver

#endif  // VORNAL_CMD_API_USERGRPCSERVER_RECONFIGURATION_QUEUE_H_
