#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_

#include <string>
#include <vector>

#include "cmd/api/agentgrpcserver/pool_batches.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "pkg/log/logger.h"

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
  void WaitIdleForTest() { batches_.WaitIdle(); }

 private:
  struct Entry {
    dao::AgentRenewal renewal;
    log::Logger logger;
  };

  // One batch in one store call; on the pool.
  void Write(std::vector<Entry>& batch);

  dao::StateDAO& state_;
  // Last: its end waits for the batch in progress, which uses the rest.
  PoolBatches<Entry> batches_;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_ONLINE_RENEWER_H_
