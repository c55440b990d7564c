#include "cmd/api/agentgrpcserver/tunnel_session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/time.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/agent_streams.h"
#include "cmd/api/agentgrpcserver/handler_support.h"
#include "cmd/api/agentgrpcserver/online_renewer.h"
#include "cmd/api/agentgrpcserver/reply_relay.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/grpc/call_context.h"
#include "internal/grpc/message_nesting.h"
#include "internal/grpc/server_stream.h"
#include "internal/sched/fiber.h"
#include "internal/sched/offload.h"
#include "internal/sched/worker_pool.h"

namespace vornal::agentgrpcserver {
namespace agent_v1 = agent::v1;
namespace {

// A sender still in a send when the stream ends gets this long to finish on its own before
// the call is cancelled to wake it.
constexpr std::chrono::milliseconds kEndGrace(100);
// After the cancellation every wait of the send ends at once, so a sender still at work past
// this is worth an error in the log.
constexpr std::chrono::seconds kEndLimit(5);
// The JSON form of a reply at its worst, against its wire size: every byte a control character
// escaped as "\u00XX", and room for the field names of a small message.
constexpr size_t kJsonWorstFactor = 6;
constexpr size_t kJsonWorstMarginBytes = 4096;

// Transport statuses that say the call is gone (or was ended here, replaced by a newer tunnel
// of its agent): not worth a warning.
bool IsCallGone(const absl::Status& status) {
  return status.code() == absl::StatusCode::kCancelled ||
         status.code() == absl::StatusCode::kUnavailable ||
         status.code() == absl::StatusCode::kAborted;
}

// A send that throws (an allocation failing while the message is framed) fails as a failed
// send does: the sender is a fiber of its own, and an exception out of it would end the process.
absl::Status SendTunnelMessageCatching(agent_v1::Agent_TunnelServer& stream,
                                       const agent_v1::TunnelServerToAgent& message) {
  try {
    return stream.Send(message);
  } catch (const std::exception& e) {
    return absl::InternalError(absl::StrCat("sending to the agent failed: ", e.what()));
  } catch (...) {
    return absl::InternalError("sending to the agent failed");
  }
}
// What a tunnel publishes on its agent's outbox when it announced the agent, followed by its
// announcement time and id: the older tunnels of the agent, in any process, end when they see
// it. Published messages to agents are JSON objects, so no request can look like it.
constexpr char kReplacementNotice[] = "tunnel-replaced:";
// The announcements of this process, for their order among announcements made in one instant.
std::atomic<std::uint64_t> announcements{1};
// The tunnels of this process, for their identifiers as holders of online marks.
std::atomic<std::uint64_t> holders{1};

}  // namespace

TunnelSession::TunnelSession(const TunnelSessionDeps& deps, agent_v1::Agent_TunnelServer& stream)
    : deps_(deps),
      stream_(stream),
      connection_id_(stream.Context().connection_id()),
      user_id_(CurrentUserID(stream.Context())),
      holder_id_(absl::StrCat(deps.ids.prefix(), ":", holders.fetch_add(1), ":", connection_id_)),
      logger_(deps.logger) {
  if (deps.held_bytes != nullptr) {
    replies_held_.emplace(*deps.held_bytes, budget::HeldOwnerOfAccount(user_id_));
  }
}

TunnelSession::~TunnelSession() {
  // Run ends the work before it returns. A destructor must not park (an exception unwinding
  // through it would be caught on another thread), and work left running here would point at
  // a session that is gone: neither may happen.
  if (work_started_ && !work_ended_) {
    deps_.logger.Error("Agent tunnel destroyed with its work still running");
    std::terminate();
  }
}

void TunnelSession::Fail(absl::Status error) {
  {
    const absl::MutexLock lock(&mu_);
    if (!failed_) {
      failed_ = true;
      final_error_ = std::move(error);
    }
  }
  Stop();
}

std::string TunnelSession::AgentID() const {
  const absl::MutexLock lock(&mu_);
  return agent_id_;
}

log::Logger TunnelSession::Logger() const {
  const absl::MutexLock lock(&mu_);
  return logger_;
}

bool TunnelSession::Enqueue(agent_v1::TunnelServerToAgent message, Outgoing kind) {
  if (sends_closed_) return false;
  queue_.push_back(Queued{std::move(message), kind, {}});
  if (kind == Outgoing::kAnswer) ++queued_answers_;
  if (kind == Outgoing::kForward) ++queued_forwards_;
  StartSender();
  return true;
}

void TunnelSession::StartSender() {
  if (sending_ || sends_closed_) return;
  // A fiber, not a task: a send waits for the agent's window, and a wait on a fiber holds no
  // thread.
  if (!sched::Fiber::Start(deps_.send_pool, [this] { SendQueued(); })) {
    sends_closed_ = true;
    queue_.clear();
    queued_answers_ = queued_forwards_ = 0;
    ping_pending_ = ping_sending_ = false;
    {
      const absl::MutexLock lock(&mu_);
      logger_.Error("Failed starting the agent tunnel's sender: no stack");
    }
    Stop();
    return;
  }
  sending_ = true;
}

void TunnelSession::SendQueued() {
  for (;;) {
    Queued next;
    {
      const std::lock_guard<std::mutex> lock(work_mu_);
      if (queue_.empty() || sends_closed_) {
        sending_ = false;
        work_idle_.NotifyAll();
        return;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
      if (next.kind == Outgoing::kPing) {
        ping_sending_ = true;
        sender_ = sched::Fiber::Current();
      }
      if (next.kind == Outgoing::kAnswer) --queued_answers_;
      if (next.kind == Outgoing::kForward) --queued_forwards_;
    }
    if (next.kind == Outgoing::kForward) {
      // Decoded here, on the tunnel's own fiber: the subscriber's one thread only queues.
      absl::StatusOr<agent_v1::TunnelServerToAgent> decoded =
          agent_v1::TunnelServerToAgentFromJson(next.published);
      if (!decoded.ok()) {
        const std::lock_guard<std::mutex> lock(work_mu_);
        if (!outbox_closed_) {
          EndOutbox(
              "Failed decoding protobuf message from Redis subscription; terminating subscription",
              decoded.status());
        }
        continue;
      }
      next.message = *std::move(decoded);
    }
    absl::Status sent = SendTunnelMessageCatching(stream_, next.message);
    if (next.kind == Outgoing::kPing) {
      const std::lock_guard<std::mutex> lock(work_mu_);
      ping_pending_ = false;
      ping_sending_ = false;
    }
    if (!sent.ok()) SendFailed(next.kind, std::move(sent));
  }
}

void TunnelSession::SendFailed(Outgoing kind, absl::Status error) {
  switch (kind) {
    case Outgoing::kRedfishRequest:
      Logger().Error("Failed requesting Redfish info from newly connected agent",
                     {{"error", error}});
      break;
    case Outgoing::kPing:
      if (!IsCallGone(error)) Logger().Warn("Failed sending heartbeat", {{"error", error}});
      break;
    case Outgoing::kAnswer:
    case Outgoing::kForward:
      break;
  }
  const std::lock_guard<std::mutex> lock(work_mu_);
  // The transport's send errors stay: nothing queued after this one would leave either.
  sends_closed_ = true;
  queue_.clear();
  queued_answers_ = queued_forwards_ = 0;
  ping_pending_ = ping_sending_ = false;
  if (kind == Outgoing::kForward) {
    EndOutbox("Failed sending message from Redis subscription to agent", error);
  } else {
    {
      const absl::MutexLock mu_lock(&mu_);
      if (!failed_) {
        failed_ = true;
        final_error_ = std::move(error);
      }
    }
    Stop();
  }
}

absl::Status TunnelSession::Answer(agent_v1::TunnelServerToAgent message) {
  {
    const std::lock_guard<std::mutex> lock(work_mu_);
    if (queued_answers_ < kMaxQueuedAnswers) {
      // A closed queue means a send failed: that failure ends the stream.
      Enqueue(std::move(message), Outgoing::kAnswer);
      return absl::OkStatus();
    }
  }
  absl::Status error = absl::ResourceExhaustedError("Agent is not reading its tunnel");
  Logger().Warn("Failed answering the agent's request", {{"error", error}});
  return error;
}

absl::Status TunnelSession::Run() {
  std::exception_ptr thrown;
  try {
    return Serve();
  } catch (...) {
    thrown = std::current_exception();
  }
  // Ended outside the handler, which must not park, then thrown on for the call's own catch to
  // answer: no work of the tunnel outlives it.
  EndWork();
  std::rethrow_exception(thrown);
}

absl::Status TunnelSession::Serve() {
  deps_.logger.Trace("Tunnel()");
  // The start-up refuses settings below 2; a period under a second is never made here.
  const absl::Duration period = absl::Seconds(std::max(1, deps_.heartbeat_secs - 1));
  work_started_ = true;
  heartbeat_.Start(
      deps_.timers, deps_.tick_pool, period, [this] { Heartbeat(); },
      // On the shared timer thread, under the work's lock: only counted, never logged here (a
      // log sink that blocks would stop every timer of the process). The next run logs it.
      [this] { skipped_heartbeats_.fetch_add(1); });

  while (!stop_.load()) {
    if (absl::Status room = WaitForReplyRoom(); !room.ok()) {
      Fail(std::move(room));
      break;
    }
    absl::StatusOr<agent_v1::TunnelAgentToServer> message = stream_.Recv();
    if (!message.ok()) {
      // The end of the agent's sending side is a read failure like any other.
      absl::Status error =
          grpc::IsEndOfStream(message.status()) ? absl::UnknownError("EOF") : message.status();
      if (grpc::IsTooDeeplyNested(error)) {
        // Only an error reply's details can nest without bound here: the message is refused
        // before anything walks it, and ends the tunnel as a reply that cannot be encoded.
        Logger().Warn("Failed marshalling agent response to JSON", {{"error", error}});
        Fail(AsUnknown(error));
        break;
      }
      if (!IsCallGone(error)) {
        Logger().Warn("Failed reading from agent tunnel stream", {{"error", error}});
      }
      Fail(std::move(error));
      break;
    }
    if (absl::Status relayed = Relay(*message); !relayed.ok()) {
      Fail(std::move(relayed));
      break;
    }
    if (absl::Status dispatched = Dispatch(*message); !dispatched.ok()) {
      Fail(std::move(dispatched));
      break;
    }
  }

  Stop();
  Logger().Trace("Tunnel() terminating");
  EndWork();
  const absl::MutexLock lock(&mu_);
  return final_error_;
}

absl::Status TunnelSession::Relay(const agent_v1::TunnelAgentToServer& message) {
  if (!message.has_response_to_id()) return absl::OkStatus();
  const std::string agent_id = AgentID();
  if (agent_id.empty()) {
    // Nobody can wait under an empty agent id; writing there would only fill Redis.
    deps_.logger.Debug("Dropping agent reply received before announcement");
    return absl::OkStatus();
  }
  {
    // The answer to this tunnel's own ping or report request: nobody waits at a key for it.
    const std::lock_guard<std::mutex> lock(work_mu_);
    if (std::ranges::find(own_request_ids_, message.response_to_id()) != own_request_ids_.end()) {
      return absl::OkStatus();
    }
  }
  // The JSON form is counted at its worst before it is made (a string of control characters
  // escapes to six times its bytes, a bytes field grows by a third, and each field adds its
  // name), then at its size until it is written.
  const size_t worst = replies_held_.has_value()
                           ? kJsonWorstFactor * message.ByteSizeLong() + kJsonWorstMarginBytes
                           : 0;
  if (replies_held_.has_value()) replies_held_->Add(worst);
  const absl::StatusOr<std::string> json = agent_v1::TunnelEnvelopeToJson(message);
  const size_t held = json.ok() ? json->size() : 0;
  if (replies_held_.has_value()) {
    if (held > worst) {
      replies_held_->Add(held - worst);
    } else {
      replies_held_->Release(worst - held);
    }
  }
  if (!json.ok()) {
    Logger().Warn("Failed marshalling agent response to JSON", {{"error", json.status()}});
    return AsUnknown(json.status());
  }
  {
    // An agent that sends replies faster than Redis takes them is read no faster than they
    // are written, so its replies hold bounded memory.
    std::unique_lock<std::mutex> lock(work_mu_);
    work_idle_.Wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      return relays_pending_ < static_cast<int>(kMaxPendingReplies);
    });
    ++relays_pending_;
  }
  deps_.replies.Store(user_id_, TunnelReplyKey(agent_id, message.response_to_id()),
                      *std::move(json), absl::Seconds(deps_.heartbeat_secs),
                      [this, held](const absl::Status& stored) { Relayed(stored, held); });
  return absl::OkStatus();
}

absl::Status TunnelSession::WaitForReplyRoom() {
  if (!replies_held_.has_value()) return absl::OkStatus();
  const auto within = [this](std::chrono::steady_clock::time_point deadline) {
    return replies_held_->WaitWithinShares(deadline, [this] { return stop_.load(); });
  };
  if (within(std::chrono::steady_clock::time_point::min())) return absl::OkStatus();
  // Not reading is what makes the agent wait: its stream's window stays closed meanwhile.
  const absl::Duration limit = deps_.held_bytes->hold_timeout();
  if (within(std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(limit))) {
    return absl::OkStatus();
  }
  if (stop_.load()) return absl::OkStatus();
  absl::Status error = absl::ResourceExhaustedError(
      "Agent replies wait for their write past the caller's share of held memory");
  Logger().Warn("Failed reading from agent tunnel stream", {{"error", error}});
  return error;
}

void TunnelSession::Relayed(const absl::Status& stored, size_t bytes) {
  if (replies_held_.has_value()) replies_held_->Release(bytes);
  if (!stored.ok()) {
    Logger().Error("Failed delivering agent response to Redis", {{"error", stored}});
    // The receive loop sees the stop flag after its next message, at the latest the answer to
    // the ping that follows the flag.
    Fail(AsUnknown(stored));
  }
  const std::lock_guard<std::mutex> lock(work_mu_);
  --relays_pending_;
  work_idle_.NotifyAll();
}

absl::Status TunnelSession::Dispatch(const agent_v1::TunnelAgentToServer& message) {
  using Case = agent_v1::TunnelAgentToServer::MessageTypeCase;
  switch (message.message_type_case()) {
    case Case::kNoopResponse:
    case Case::kCollectMetricsResponse:
    case Case::kRedfishResetResponse:
    case Case::kRunLambdaResponse:
    case Case::kI2CFindBussesResponse:
    case Case::kI2CFindComponentsResponse:
    case Case::kError:
      return absl::OkStatus();
    case Case::kNoopRequest: {
      agent_v1::TunnelServerToAgent answer;
      answer.set_id(deps_.ids.Next());
      answer.set_response_to_id(message.id());
      answer.mutable_noop_response();
      return Answer(std::move(answer));
    }
    case Case::kSetAgentIdRequest:
      return Announce(message.set_agent_id_request());
    // The reports' store reads and writes run off the stream pool, the fiber parked: an agent
    // that floods them waits for its own writes and holds no thread of the pool. The computer
    // system's intake offloads each store call itself, so that its wait for a blade's lock
    // parks the fiber rather than holding a thread of the blocking pool.
    case Case::kGetRedfishComputerSystemResponse: {
      const agent_v1::GetRedfishComputerSystemResponse& response =
          message.get_redfish_computer_system_response();
      return AsUnknown(deps_.server.handleLatestRedfishComputerSystem(
          AgentID(), response.has_computer_system() ? &response.computer_system() : nullptr));
    }
    case Case::kGetRedfishEthernetInterfacesResponse:
      return sched::Offload([&] {
        return AsUnknown(deps_.server.handleGetRedfishEthernetInterfacesResponse(
            AgentID(), &message.get_redfish_ethernet_interfaces_response()));
      });
    default:
      return absl::UnknownError("Unsupported message type for tunnel stream");
  }
}

absl::Status TunnelSession::Announce(const agent_v1::SetAgentIdRequest& request) {
  const std::string& agent_id = request.agent_id();
  // No device can carry an empty agent id, and its outbox would be anybody's.
  if (agent_id.empty()) return absl::InvalidArgumentError("An agent id is required");
  // Agent ids are known only once a device carries them: an id announced before then (a
  // guess at a future one) would receive that agent's requests and answer for it.
  const absl::StatusOr<model::Device> device =
      sched::Offload([&] { return deps_.server.devices_dao().FindByAgentID(agent_id); });
  if (!device.ok()) {
    if (dao::IsErrNotFound(device.status())) {
      deps_.logger.Warn("Refused tunnel announcement of an agent no device carries",
                        {{"agent", agent_id}});
      return AsUnknown(device.status());
    }
    deps_.logger.Error("Failed looking up agent", {{"error", device.status()}});
    return absl::InternalError(device.status().message());
  }
  if (absl::Status allowed = sched::Offload([&] {
        return deps_.server.CheckMayActForDevice(CurrentUserID(stream_.Context()), *device);
      });
      !allowed.ok()) {
    return allowed;
  }

  log::Logger logger = deps_.logger.WithField("agent", agent_id);
  {
    const absl::MutexLock lock(&mu_);
    agent_id_ = agent_id;
    logger_ = logger;
  }
  logger.Debug("Agent announced on tunnel");
  // Online from its announcement, not from the first tick, and this tunnel's to withdraw:
  // written before the claim and the notice end an older tunnel of the agent (in any process),
  // so that tunnel's withdrawal finds the mark no longer its own.
  const dao::AgentRenewal taken{connection_id_, agent_id, dao::AgentRenewal::Hold::kTake,
                                holder_id_};
  if (absl::Status renewed = sched::Offload([&] {
        return deps_.server.state_dao().RenewAgentsAreOnline({&taken, 1});
      });
      !renewed.ok()) {
    // The ticks renew it; an older tunnel's end may withdraw the mark until then.
    logger.Error("Failed renewing agent online state", {{"error", renewed}});
  }
  if (agent_id != claimed_agent_id_) Claim(agent_id, logger);
  SendRedfishRequests(logger);
  if (agent_id != subscribed_agent_id_) {
    Subscribe(agent_id, logger);
    // Once subscribed: the notice reaches this tunnel too, which knows it as its own.
    if (!subscribed_agent_id_.empty() && deps_.streams != nullptr) {
      std::pair<std::int64_t, std::uint64_t> at;
      {
        const absl::MutexLock lock(&mu_);
        at = announced_at_;
      }
      deps_.streams->Notify(TunnelOutboxChannel(agent_id),
                            absl::StrCat(kReplacementNotice, at.first, ":", at.second));
    }
  }
  return absl::OkStatus();
}

void TunnelSession::Claim(const std::string& agent_id, const log::Logger& logger) {
  ReleaseClaim();
  {
    const absl::MutexLock lock(&mu_);
    announced_at_ = {absl::ToUnixNanos(absl::Now()),
                     (std::uint64_t{deps_.ids.prefix()} << TunnelIds::kCounterBits) |
                         (announcements.fetch_add(1) & TunnelIds::kCounterMask)};
  }
  claimed_agent_id_ = agent_id;
  if (deps_.streams == nullptr) return;
  claim_id_ = deps_.streams->Claim(AgentStreams::Kind::kTunnel, agent_id, [this] { Replaced(); });
  logger.Trace("Agent tunnel holds its agent id");
}

void TunnelSession::ReleaseClaim() {
  if (claim_id_ == 0) return;
  deps_.streams->Release(AgentStreams::Kind::kTunnel, claimed_agent_id_, claim_id_);
  claim_id_ = 0;
  claimed_agent_id_.clear();
}

void TunnelSession::Replaced() {
  const absl::Status replaced = absl::AbortedError(kTunnelReplaced);
  Fail(replaced);
  // Wakes the receive loop, and a send that waits for the agent's window.
  stream_.Context().Cancel(replaced);
}

bool TunnelSession::IsReplacementNotice(const std::string& payload, bool& replaced) const {
  if (!absl::StartsWith(payload, kReplacementNotice)) return false;
  replaced = false;
  const std::pair<absl::string_view, absl::string_view> parts = absl::StrSplit(
      absl::string_view(payload).substr(sizeof kReplacementNotice - 1), absl::MaxSplits(':', 1));
  std::pair<std::int64_t, std::uint64_t> at;
  if (!absl::SimpleAtoi(parts.first, &at.first) || !absl::SimpleAtoi(parts.second, &at.second)) {
    return true;
  }
  const absl::MutexLock lock(&mu_);
  replaced = announced_at_.second != 0 && at > announced_at_;
  return true;
}

void TunnelSession::SendRedfishRequests(const log::Logger& logger) {
  agent_v1::TunnelServerToAgent system;
  system.set_id(deps_.ids.Next());
  system.mutable_get_redfish_computer_system_request();
  agent_v1::TunnelServerToAgent interfaces;
  interfaces.set_id(deps_.ids.Next());
  interfaces.mutable_get_redfish_ethernet_interfaces_request();
  const std::lock_guard<std::mutex> lock(work_mu_);
  own_request_ids_[1] = system.id();
  own_request_ids_[2] = interfaces.id();
  if (!Enqueue(std::move(system), Outgoing::kRedfishRequest) ||
      !Enqueue(std::move(interfaces), Outgoing::kRedfishRequest)) {
    logger.Error("Failed requesting Redfish info from newly connected agent",
                 {{"error", absl::UnavailableError("the tunnel no longer sends")}});
  }
}

void TunnelSession::Subscribe(const std::string& agent_id, const log::Logger& logger) {
  // Each outbox message reaches the agent once: the earlier agent's outbox goes first.
  subscription_.Cancel();
  subscribed_agent_id_.clear();
  if (stop_.load()) return;
  absl::StatusOr<redis::Subscription> subscription = sched::Offload([&] {
    return deps_.redis.subscriber().Subscribe(
        TunnelOutboxChannel(agent_id),
        [this](const redis::Message& message) { OnOutboxMessage(message.payload); });
  });
  if (!subscription.ok()) {
    logger.Error("Failed subscribing to the agent's tunnel outbox; terminating subscription",
                 {{"error", subscription.status()}});
    Stop();
    return;
  }
  subscription_ = *std::move(subscription);
  subscribed_agent_id_ = agent_id;
}

void TunnelSession::Heartbeat() {
  // The tick that follows the stop flag still runs: the receive loop may be waiting for a
  // message, and the answer to this ping is the one that lets it see the flag.
  const bool last = stop_.load();
  // The last ping is still queued: it waits for the sender's turn, not for the agent.
  bool ping_queued = false;
  {
    const std::lock_guard<std::mutex> lock(work_mu_);
    if (sends_closed_ || heartbeat_over_) return;
    if (ping_pending_) {
      skipped_heartbeats_.fetch_add(1);
      // The agent has not taken the last ping (its send waits for the agent's window): neither
      // a renewal nor another ping. The sender is alive while the ping is being sent.
      if (ping_sending_ && (sender_ == nullptr || sender_->Waiting())) return;
      // A busy stream pool is no fault of the agent's: the ping waits for the sender's turn,
      // or its send, woken, waits for a thread. The mark is renewed all the same, and the ping
      // already queued stands for this tick's.
      ping_queued = true;
    }
  }
  // Logged by a tick that pings, so that the skips of an agent that stopped reading cost no
  // line each.
  if (const std::int64_t skipped = skipped_heartbeats_.load(); skipped > logged_skips_) {
    Logger().Debug("Skipped heartbeats: the previous one was still running",
                   {{"skipped", skipped - logged_skips_}});
    logged_skips_ = skipped;
  }
  const std::string agent_id = AgentID();
  // Written with the other tunnels' renewals; a failure is logged there with this logger.
  if (!agent_id.empty()) {
    deps_.renewals.RenewHeld(connection_id_, agent_id, holder_id_, Logger());
  }
  if (ping_queued) {
    const std::lock_guard<std::mutex> lock(work_mu_);
    heartbeat_over_ = last;
    return;
  }
  agent_v1::TunnelServerToAgent ping;
  ping.set_id(deps_.ids.Next());
  ping.mutable_noop_request();
  const std::lock_guard<std::mutex> lock(work_mu_);
  own_request_ids_[0] = ping.id();
  if (Enqueue(std::move(ping), Outgoing::kPing)) ping_pending_ = true;
  heartbeat_over_ = last;
}

void TunnelSession::OnOutboxMessage(const std::string& payload) {
  if (bool replaced = false; IsReplacementNotice(payload, replaced)) {
    if (replaced) Replaced();
    return;
  }
  const std::lock_guard<std::mutex> lock(work_mu_);
  if (outbox_closed_) return;
  if (queued_forwards_ >= kMaxQueuedForwards) {
    EndOutbox("Failed sending message from Redis subscription to agent",
              absl::ResourceExhaustedError("Agent is not reading its tunnel"));
    return;
  }
  if (sends_closed_) return;
  queue_.push_back(Queued{{}, Outgoing::kForward, payload});
  ++queued_forwards_;
  StartSender();
}

void TunnelSession::EndOutbox(const char* message, const absl::Status& error) {
  outbox_closed_ = true;
  std::erase_if(queue_, [](const Queued& queued) { return queued.kind == Outgoing::kForward; });
  queued_forwards_ = 0;
  {
    const absl::MutexLock lock(&mu_);
    logger_.Error(message, {{"error", error}});
  }
  // The tunnel ends as when the agent's outbox can no longer be served; not an error of the
  // stream itself.
  Stop();
}

void TunnelSession::EndWork() {
  if (work_ended_) return;
  work_ended_ = true;
  Stop();
  // No handler runs once these return (neither waits for a send), so nothing is queued
  // afterwards.
  ReleaseClaim();
  subscription_.Cancel();
  heartbeat_.Stop();
  // No tick renews the mark any more: it goes now rather than at its expiry, unless since this
  // tunnel's announcement a newer tunnel of the agent announced it or a call renewed it.
  if (const std::string agent_id = AgentID(); !agent_id.empty()) {
    deps_.renewals.Withdraw(connection_id_, agent_id, holder_id_, Logger());
  }
  std::unique_lock<std::mutex> lock(work_mu_);
  sends_closed_ = true;
  outbox_closed_ = true;
  queue_.clear();
  queued_answers_ = queued_forwards_ = 0;
  const auto idle = [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !sending_; };
  if (!work_idle_.WaitUntil(lock, deps_.timers, std::chrono::steady_clock::now() + kEndGrace,
                            idle)) {
    // The sender waits for an agent that does not read: cancelling the call wakes it.
    lock.unlock();
    stream_.Context().Cancel(absl::CancelledError("Agent tunnel ended"));
    lock.lock();
    if (!work_idle_.WaitUntil(lock, deps_.timers, std::chrono::steady_clock::now() + kEndLimit,
                              idle)) {
      // Its send still holds the call's stream, which must outlive it.
      Logger().Error("Agent tunnel's sender still at work after the call was cancelled");
      work_idle_.Wait(lock, idle);
    }
  }
  // The replies already received are still written; the relay's round trip ends on its own
  // (within the store's time-outs).
  work_idle_.Wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return relays_pending_ == 0; });
}

}  // namespace vornal::agentgrpcserver
