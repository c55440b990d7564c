#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_SESSION_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_SESSION_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "cmd/api/storage/redis/subscription.h"
#include "internal/net/condition.h"
#include "internal/net/periodic_work.h"
#include "pkg/log/logger.h"
#include "vornal/agent/v1/agent_service.vornal.h"
#include "vornal/agent/v1/tunnel.pb.h"

namespace vornal::net {
class TimerService;
class WorkerPool;
}  // namespace vornal::net
namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::agentgrpcserver {

class AgentGrpcServer;
class OnlineRenewer;
class ReplyRelay;
class TunnelIds;

// What a tunnel is served with. Every reference outlives the session.
struct TunnelSessionDeps {
  // The identity rule, the device store and the Redfish intake.
  const AgentGrpcServer& server;
  redis::Client& redis;
  // The process's renewals of online marks, written in batches.
  OnlineRenewer& renewals;
  // The process's writes of agent replies to their reply keys, in batches.
  ReplyRelay& replies;
  TunnelIds& ids;
  net::TimerService& timers;
  net::WorkerPool& pool;
  // H: reply keys live this long, and the agent is pinged every H - 1 seconds.
  // REQUIRES: at least 2 (the start-up refuses less).
  std::uint8_t heartbeat_secs;
  const log::Logger& logger;
};

// One agent tunnel from its opening to its end. The receive loop runs on the call's task
// (Run), a fiber that parks between messages (see net::Fiber: the connection's I/O thread
// wakes it when a message came or room to send opened, the relay when a reply is written), and
// hands each reply to the process's ReplyRelay instead of waiting for Redis (a failed write ends
// the stream as any failure of another task does); the heartbeat runs as short work on the pool
// every H - 1 seconds: it queues the online renewal with the process's OnlineRenewer and sends the
// ping, waiting for neither Redis nor anything but the stream's send queue; once the agent
// announced itself, the process's one Redis subscriber hands each message of the agent's outbox
// channel to a queue of at most kMaxQueuedForwards, which a short run on the pool sends while it is
// not empty. A tunnel therefore holds a thread only while one of its events is served.
//
// Whichever part fails sets the stop flag; the receive loop checks it before each receive
// and, leaving, ends the heartbeat and the forwarding and waits for any run in progress (a
// run blocked in a send by an agent that does not read is woken by cancelling the call), so
// no work outlives the stream.
//
// Thread-safety: Run is called once, by the call's task; the heartbeat, the subscriber and
// the forwarding runs use the session meanwhile. Sends hold send_mu_; lock order: work_mu_
// and mu_ are never held while sending or calling Redis, and send_mu_ is taken with neither.
class TunnelSession {
 public:
  // Forwarded messages that may wait for the agent to read.
  static constexpr size_t kMaxQueuedForwards = 64;
  // Replies of the agent that may wait for their write to Redis.
  static constexpr size_t kMaxPendingReplies = 64;

  TunnelSession(const TunnelSessionDeps& deps, agent::v1::Agent_TunnelServer& stream);
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // Serves the stream until it ends; answers the status the call ends with.
  absl::Status Run();

  // Ticks of the heartbeat skipped because the previous one was still running.
  std::int64_t skipped_heartbeats() const { return skipped_heartbeats_.load(); }

 private:
  // Records `error` as the final error unless one is recorded, and sets the stop flag.
  void Fail(absl::Status error);
  void Stop() { stop_.store(true); }
  std::string AgentID() const;
  // The stream's logger, with the agent once announced.
  log::Logger Logger() const;
  absl::Status Send(const agent::v1::TunnelServerToAgent& message);

  // One received message: relay, then dispatch. An error ends the loop.
  absl::Status Relay(const agent::v1::TunnelAgentToServer& message);
  // The relay's word on one reply; on a pool thread.
  void Relayed(const absl::Status& stored);
  absl::Status Dispatch(const agent::v1::TunnelAgentToServer& message);
  absl::Status Announce(const agent::v1::SetAgentIdRequest& request);
  void SendRedfishRequests(const log::Logger& logger);
  void Subscribe(const std::string& agent_id, const log::Logger& logger);

  void Heartbeat();
  // The subscriber's handler: decodes and queues, never blocks.
  void OnOutboxMessage(const std::string& payload);
  // Sends queued messages until the queue is empty; on the pool.
  void Forward();
  // The subscription ended: nothing more is queued, and the tunnel ends.
  void EndOutbox(const char* message, const absl::Status& error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(work_mu_);

  // Ends the heartbeat and the outbox and waits for their runs.
  void EndWork();

  const TunnelSessionDeps deps_;
  agent::v1::Agent_TunnelServer& stream_;
  const std::string connection_id_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> skipped_heartbeats_{0};
  // Skips the heartbeat has logged; only its runs touch it, one at a time.
  std::int64_t logged_skips_ = 0;

  mutable absl::Mutex mu_;
  std::string agent_id_ ABSL_GUARDED_BY(mu_);
  absl::Status final_error_ ABSL_GUARDED_BY(mu_);
  bool failed_ ABSL_GUARDED_BY(mu_) = false;
  log::Logger logger_ ABSL_GUARDED_BY(mu_);

  // Held across a send that waits for the agent to read, also by the call's fiber.
  net::FiberMutex send_mu_;

  // The heartbeat's and the outbox's runs.
  std::mutex work_mu_;
  // Waited on by the call's fiber too (a reply over the bound, the end of the runs).
  net::Condition work_idle_;
  std::deque<agent::v1::TunnelServerToAgent> queue_ ABSL_GUARDED_BY(work_mu_);
  bool forwarding_ ABSL_GUARDED_BY(work_mu_) = false;
  bool heartbeat_running_ ABSL_GUARDED_BY(work_mu_) = false;
  // The heartbeat ran its last tick: the one after the stop flag, or a failed ping.
  bool heartbeat_over_ ABSL_GUARDED_BY(work_mu_) = false;
  // Replies handed to the relay and not yet written.
  int relays_pending_ ABSL_GUARDED_BY(work_mu_) = 0;
  // The outbox takes no more messages (its subscription failed, or the stream ends).
  bool outbox_closed_ ABSL_GUARDED_BY(work_mu_) = false;
  // The stream ends: no heartbeat or forwarding run starts.
  bool ending_ ABSL_GUARDED_BY(work_mu_) = false;

  // Only the call's task touches these.
  net::PeriodicWork heartbeat_;
  redis::Subscription subscription_;
  std::string subscribed_agent_id_;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_SESSION_H_
