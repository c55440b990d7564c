#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/any_invocable.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "pkg/log/logger.h"

namespace vornal::sched {
class WorkerPool;
}  // namespace vornal::sched

namespace vornal::agentgrpcserver {

// The online renewals of every tunnel of the process, written together: a heartbeat queues
// its agent's renewal and goes on to its ping without waiting for Redis. One short run on the
// worker pool, alive only while renewals are queued, writes what is queued in store calls of at
// most kMaxBatch renewals (one pipeline each), then whatever came meanwhile. So the renewals of
// thousands of tunnels take one pool thread and one round trip per batch instead of a thread and
// a round trip each, and a batch is never later than one round trip behind its renewals.
//
// At most one renewal per agent waits: a later one of the same agent replaces it (the mark only
// needs its latest renewal). So while Redis stalls the queue holds one entry per tunnel, not one
// per tunnel and period, and the writes after the stall are as many as the agents.
//
// A tunnel that ends queues the withdrawal of its agent's mark the same way, in place of its
// own renewal still waiting (another stream's renewal waiting instead stands: the mark is then
// that stream's to keep, and the withdrawal would not remove it). So the withdrawal is written
// after every renewal of the tunnel, and no renewal of the tunnel follows it.
//
// A failed batch is logged once per agent, with the stream's own logger, and told to the
// renewal's `failed` when it has one.
//
// Thread-safety: Renew may be called from any thread. The destructor waits for the run in
// progress. REQUIRES: the store and the pool outlive the renewer.
class OnlineRenewer {
 public:
  // Renewals written in one store call at most.
  static constexpr size_t kMaxBatch = 1000;

  OnlineRenewer(dao::StateDAO& state, sched::WorkerPool& pool);
  ~OnlineRenewer();
  OnlineRenewer(const OnlineRenewer&) = delete;
  OnlineRenewer& operator=(const OnlineRenewer&) = delete;

  // Told of the failure of a renewal's write, on a pool thread; must not block.
  using Failed = absl::AnyInvocable<void(const absl::Status&) &&>;

  // Queues the renewal, replacing a waiting one of the same agent; never blocks on the store.
  void Renew(std::string connection_id, std::string agent_id, log::Logger logger,
             Failed failed = nullptr);
  // The same for a tunnel's periodic renewal (dao::AgentRenewal::Hold::kKeep), `holder` the
  // tunnel's identifier.
  void RenewHeld(std::string connection_id, std::string agent_id, std::string holder,
                 log::Logger logger);

  // Queues the withdrawal of the mark of `agent_id` by the tunnel `holder` on `connection_id`
  // (see dao::StateDAO::WithdrawAgentsOnline); never blocks on the store. REQUIRES: the tunnel
  // queues no renewal afterwards.
  void Withdraw(std::string connection_id, std::string agent_id, std::string holder,
                log::Logger logger);

  // Renewals waiting, not yet handed to the store (tests).
  size_t QueuedForTest();
  // Returns once nothing is queued or being written (tests).
  void WaitIdleForTest();

 private:
  struct Entry {
    dao::AgentRenewal renewal;
    log::Logger logger;
    Failed failed;
    // A withdrawal, not a renewal.
    bool withdraw = false;
  };

  // Queues `entry` in place of a waiting one of its agent.
  void Queue(Entry entry) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Starts a run unless one is under way.
  void StartRun() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Writes batches until nothing is queued; on the pool.
  void Run();
  // One batch in a store call for its renewals and one for its withdrawals.
  void Write(std::vector<Entry>& batch);

  dao::StateDAO& state_;
  sched::WorkerPool& pool_;
  std::mutex mu_;
  std::condition_variable idle_;
  // The waiting renewal of each agent, and the agents in the order their renewal came.
  absl::flat_hash_map<std::string, Entry> queued_ ABSL_GUARDED_BY(mu_);
  std::deque<std::string> order_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_
