#ifndef VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_SESSION_H_
#define VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_SESSION_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "cmd/api/storage/redis/subscription.h"
#include "internal/budget/held_bytes.h"
#include "internal/sched/condition.h"
#include "internal/sched/periodic_work.h"
#include "pkg/log/logger.h"
#include "vornal/agent/v1/agent_service.vornal.h"
#include "vornal/agent/v1/tunnel.pb.h"

namespace vornal::sched {
class Fiber;
class TimerService;
class WorkerPool;
}  // namespace vornal::sched
namespace vornal::redis {
class Client;
}  // namespace vornal::redis

namespace vornal::agentgrpcserver {

class AgentGrpcServer;
class AgentStreams;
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
  sched::TimerService& timers;
  // Where the sender fiber's slices run: the pool of the streams' fibers.
  sched::WorkerPool& send_pool;
  // Where the heartbeat's ticks run: the bounded pool of the work that keeps agents online, so
  // that no stream's load queues ahead of them (ticks of tunnels opened together come due
  // together; a bounded pool queues such a burst instead of starting a thread for each tick).
  sched::WorkerPool& tick_pool;
  // H: reply keys live this long, and the agent is pinged every H - 1 seconds.
  // REQUIRES: at least 2 (the start-up refuses less).
  std::uint8_t heartbeat_secs;
  const log::Logger& logger;
  // The process's holders of agent ids: the newest tunnel of an agent ends the older ones of
  // this process at once (null: only through the outbox notice).
  AgentStreams* streams = nullptr;
  // Where the agent's replies are counted while they wait for their write (against the
  // caller's account and the connection); null counts nothing.
  budget::HeldBytes* held_bytes = nullptr;
};

// One agent tunnel from its opening to its end. The receive loop runs on the call's task
// (Run), a fiber that parks between messages (see sched::Fiber: the connection's I/O thread
// wakes it when a message came, the relay when a reply is written), and hands each reply to
// the process's ReplyRelay instead of waiting for Redis (a failed write ends the stream as any
// failure of another task does).
//
// Every message to the agent (answers, the heartbeat's ping, forwarded outbox messages) goes
// through one queue, which a sender fiber drains: started when the queue gets a message and
// ending once it is empty, it parks while the agent's window is closed, so an agent that stops
// reading holds no thread, and the receive loop never waits for a send (it keeps reading and
// so sees the agent's half-close or reset at once). The heartbeat runs as short work on the
// liveness pool every H - 1 seconds: it queues the online renewal with the process's
// OnlineRenewer and the ping, and waits for nothing. While the agent has not taken its last
// ping (its send waits for the agent's window), a tick is skipped; while that ping only waits
// for a thread of the stream pool (for the sender's turn, or for its send to go on once the
// window opened), the tick renews and skips only the ping. Once
// the agent announced itself, the process's one Redis subscriber hands each message of the agent's
// outbox channel to the queue, decoded by the sender rather than on the subscriber's thread.
// One tunnel serves an agent id: an announcement ends the agent's older tunnel of this process
// at once, and publishes a notice on the agent's outbox that ends those of other processes;
// the older tunnel answers Aborted (kTunnelReplaced). Past kMaxQueuedForwards forwarded messages or
// kMaxQueuedAnswers answers waiting for an agent that does not read, the tunnel ends.
//
// Whichever part fails sets the stop flag; the receive loop checks it before each receive
// and, leaving, ends the heartbeat and the forwarding and waits for the sender (a sender that
// waits for room is woken by cancelling the call, which every wait of the call's transport
// observes), so no work outlives the stream.
//
// Thread-safety: Run is called once, by the call's task; the heartbeat, the subscriber, the
// relay and the sender use the session meanwhile. Only the sender sends. Lock order: work_mu_
// before mu_; neither is held while sending or calling Redis.
class TunnelSession {
 public:
  // Forwarded messages that may wait for the agent to read.
  static constexpr size_t kMaxQueuedForwards = 64;
  // Answers to the agent's requests that may wait for it to read (beyond what the transport
  // holds): far more than a well-behaved agent has in flight, few enough to cost little.
  static constexpr size_t kMaxQueuedAnswers = 256;
  // Replies of the agent that may wait for their write to Redis; their bytes are bounded by
  // the caller's share of held memory (deps' held_bytes): past it the tunnel reads no further
  // message until the relay wrote enough, and ends when that takes the hold time-out.
  static constexpr size_t kMaxPendingReplies = 64;

  TunnelSession(const TunnelSessionDeps& deps, agent::v1::Agent_TunnelServer& stream);
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // Serves the stream until it ends; answers the status the call ends with. What its work
  // throws is thrown on once the work has ended.
  absl::Status Run();

  // Ticks of the heartbeat skipped because the previous one was still running.
  std::int64_t skipped_heartbeats() const { return skipped_heartbeats_.load(); }

 private:
  // Run's work: the receive loop, then the end of the work.
  absl::Status Serve();
  // Records `error` as the final error unless one is recorded, and sets the stop flag.
  void Fail(absl::Status error);
  void Stop() {
    stop_.store(true);
    // A wait for reply room looks at the flag again.
    if (replies_held_.has_value()) replies_held_->WakeWaits();
  }
  std::string AgentID() const;
  // The stream's logger, with the agent once announced.
  log::Logger Logger() const;

  // What a queued message is, for the bound it counts against and for what its failure means.
  enum class Outgoing { kAnswer, kRedfishRequest, kPing, kForward };
  struct Queued {
    agent::v1::TunnelServerToAgent message;
    Outgoing kind;
    // A forwarded message as published, decoded by the sender.
    std::string published;
  };
  // Hands `message` to the sender. False when the tunnel no longer sends.
  bool Enqueue(agent::v1::TunnelServerToAgent message, Outgoing kind)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(work_mu_);
  // Starts the sender unless it runs.
  void StartSender() ABSL_EXCLUSIVE_LOCKS_REQUIRED(work_mu_);
  // The sender fiber: sends the queue until it is empty.
  void SendQueued();
  // A failed send: logs it as its kind asks, and the tunnel sends nothing more.
  void SendFailed(Outgoing kind, absl::Status error);
  // Queues an answer to the agent; an error when the agent left too many unread.
  absl::Status Answer(agent::v1::TunnelServerToAgent message);

  // One received message: relay, then dispatch. An error ends the loop.
  absl::Status Relay(const agent::v1::TunnelAgentToServer& message);
  // The relay's word on one reply of `bytes` held bytes; on a pool thread.
  void Relayed(const absl::Status& stored, size_t bytes);
  // Before the next message: waits while the replies held for the caller are past its share.
  absl::Status WaitForReplyRoom();
  absl::Status Dispatch(const agent::v1::TunnelAgentToServer& message);
  absl::Status Announce(const agent::v1::SetAgentIdRequest& request);
  void SendRedfishRequests(const log::Logger& logger);
  void Subscribe(const std::string& agent_id, const log::Logger& logger);
  // Makes this tunnel the holder of `agent_id`, ending the older ones.
  void Claim(const std::string& agent_id, const log::Logger& logger);
  void ReleaseClaim();
  // A newer tunnel of the agent took its place: the tunnel ends with Aborted.
  void Replaced();
  // Whether an outbox payload is a newer tunnel's notice; `replaced` when that tunnel is newer.
  bool IsReplacementNotice(const std::string& payload, bool& replaced) const;

  void Heartbeat();
  // The subscriber's handler: decodes and queues, never blocks.
  void OnOutboxMessage(const std::string& payload);
  // The subscription ended: nothing more is queued, and the tunnel ends.
  void EndOutbox(const char* message, const absl::Status& error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(work_mu_);

  // Ends the heartbeat and the outbox and waits for the sender and the relay's replies.
  void EndWork();

  const TunnelSessionDeps deps_;
  agent::v1::Agent_TunnelServer& stream_;
  const std::string connection_id_;
  // The caller's account: its replies' lane of the relay.
  const std::string user_id_;
  // This tunnel among every process's, as the holder of its agent's online mark: a connection
  // may carry one tunnel of the agent after another.
  const std::string holder_id_;
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> skipped_heartbeats_{0};
  // Skips the heartbeat has logged; only its runs touch it, one at a time.
  std::int64_t logged_skips_ = 0;

  mutable absl::Mutex mu_;
  std::string agent_id_ ABSL_GUARDED_BY(mu_);
  absl::Status final_error_ ABSL_GUARDED_BY(mu_);
  bool failed_ ABSL_GUARDED_BY(mu_) = false;
  log::Logger logger_ ABSL_GUARDED_BY(mu_);
  // When this tunnel announced its agent (wall-clock nanoseconds, then a message id unique
  // across processes): of two tunnels of one agent id, the later one stays.
  std::pair<std::int64_t, std::uint64_t> announced_at_ ABSL_GUARDED_BY(mu_){0, 0};

  // The queue to the agent and the work that feeds it.
  std::mutex work_mu_;
  // Waited on by the call's fiber (a reply over the bound, the end of the sender).
  sched::Condition work_idle_;
  std::deque<Queued> queue_ ABSL_GUARDED_BY(work_mu_);
  size_t queued_answers_ ABSL_GUARDED_BY(work_mu_) = 0;
  size_t queued_forwards_ ABSL_GUARDED_BY(work_mu_) = 0;
  // A sender fiber runs.
  bool sending_ ABSL_GUARDED_BY(work_mu_) = false;
  // The last ping is queued or being sent.
  bool ping_pending_ ABSL_GUARDED_BY(work_mu_) = false;
  // The sender took the last ping and its send has not returned (it waits for the agent, or
  // woken, for a thread).
  bool ping_sending_ ABSL_GUARDED_BY(work_mu_) = false;
  // The sender fiber that sends that ping (null on a plain thread, in tests).
  sched::Fiber* sender_ ABSL_GUARDED_BY(work_mu_) = nullptr;
  // The heartbeat queued its last ping: the one after the stop flag.
  bool heartbeat_over_ ABSL_GUARDED_BY(work_mu_) = false;
  // A send failed or the stream ends: nothing more is queued.
  bool sends_closed_ ABSL_GUARDED_BY(work_mu_) = false;
  // Replies handed to the relay and not yet written.
  int relays_pending_ ABSL_GUARDED_BY(work_mu_) = 0;
  // The ids of this tunnel's own requests that the agent may still answer: the last ping and
  // the two Redfish requests. Nobody else waits for their replies, which go to no reply key.
  std::array<std::uint64_t, 3> own_request_ids_ ABSL_GUARDED_BY(work_mu_){};
  // Their bytes (and those of the reply being encoded), when counted.
  std::optional<budget::HeldCharge> replies_held_;
  // The outbox takes no more messages (its subscription failed, or the stream ends).
  bool outbox_closed_ ABSL_GUARDED_BY(work_mu_) = false;

  // Only the call's task touches these.
  sched::PeriodicWork heartbeat_;
  redis::Subscription subscription_;
  std::string subscribed_agent_id_;
  // The claim of the announced agent id (0: none).
  std::uint64_t claim_id_ = 0;
  std::string claimed_agent_id_;
  // Run started the work, and EndWork ended it.
  bool work_started_ = false;
  bool work_ended_ = false;
};

}  // namespace vornal::agentgrpcserver

#endif  // VORNAL_CMD_API_AGENTGRPCSERVER_TUNNEL_SESSION_H_
