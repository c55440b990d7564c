#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "pkg/log/logger.h"

namespace vornal::net {
class WorkerPool;
}  // namespace vornal::net

namespace vornal::agentgrpcserver {

// The online renewals of every tunnel of the process, written together: a heartbeat queues
// its agent's renewal and goes on to its ping without waiting for Redis. One short run on the
// worker pool, alive only while renewals are queued, writes everything queued in one store
// call (one pipeline), then whatever came meanwhile. So the renewals of thousands of tunnels
// take one pool thread and one round trip per batch instead of a thread and a round trip each,
// and a batch is never later than one round trip behind its renewals.
//
// A failed batch is logged once per agent, with the tunnel's own logger.
//
// Thread-safety: Renew may be called from any thread. The destructor waits for the run in
// progress. REQUIRES: the store and the pool outlive the renewer.
class OnlineRenewer {
 public:
  OnlineRenewer(dao::StateDAO& state, net::WorkerPool& pool);
  ~OnlineRenewer();
  OnlineRenewer(const OnlineRenewer&) = delete;
  OnlineRenewer& operator=(const OnlineRenewer&) = delete;

  // Queues the renewal; never blocks on the store.
  void Renew(std::string connection_id, std::string agent_id, log::Logger logger);

  // Returns once nothing is queued or being written (tests).
  void WaitIdleForTest();

 private:
  // Writes batches until the queue is empty; on the pool.
  void Write();

  dao::StateDAO& state_;
  net::WorkerPool& pool_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::vector<dao::AgentRenewal> queued_ ABSL_GUARDED_BY(mu_);
  std::vector<log::Logger> loggers_ ABSL_GUARDED_BY(mu_);
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_
