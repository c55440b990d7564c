#ifndef VORNAL_TESTS_AGENT_SIMULATOR_TUNNEL_SESSION_H_
#define VORNAL_TESTS_AGENT_SIMULATOR_TUNNEL_SESSION_H_

// The agent's side of the Tunnel call, scripted:
//
//   TunnelScript script;
//   script.computer_system.set_host_name("node-1");
//   script.answers[Kind::kRedfishResetRequest] = Answer::Reply(reset_response);
//   script.answers[Kind::kI2CFindBussesRequest] = Answer::Error(5, "no bus");
//   std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel(script);
//   tunnel->Announce(agent_id);
//   auto ping = tunnel->WaitForReceived(Kind::kNoopRequest, absl::Seconds(3));
//
// Every envelope the server sends is recorded with its arrival time; a request is answered
// by the script for its kind: a reply payload, an `error` status, silence, each optionally
// after a delay. Pings are answered with a `noop_response` and the two Redfish requests with
// the script's reports unless the script says otherwise. Envelopes sent by the agent carry
// ids counting up from 1, and an answer carries `response_to_id` = the request's id.
//
// Thread-safety: every method may be called from any thread; the library's threads deliver
// the callbacks. Destroying the session cancels the call and waits for its end.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "vornal/agent/v1/agent_service.grpc.pb.h"

namespace vornal::testing::agentsim {

using TunnelKind = agent::v1::TunnelServerToAgent::MessageTypeCase;

// How the agent answers one kind of request.
struct Answer {
  enum class Mode { kReply, kError, kSilence };
  Mode mode = Mode::kReply;
  // kReply: the payload to answer with (its id and response_to_id are filled in).
  agent::v1::TunnelAgentToServer reply;
  // kError: the status answered as the `error` payload.
  int code = 0;
  std::string message;
  // How long after the request's arrival the answer goes out.
  absl::Duration delay = absl::ZeroDuration();

  static Answer Reply(agent::v1::TunnelAgentToServer reply,
                      absl::Duration delay = absl::ZeroDuration());
  static Answer Error(int code, std::string message, absl::Duration delay = absl::ZeroDuration());
  static Answer Silence();
};

struct TunnelScript {
  // The report answering get_redfish_computer_system_request / ..._ethernet_interfaces_request
  // (overridden by an entry of `answers` for those kinds).
  redfish::v1::ComputerSystem computer_system;
  std::vector<redfish::v1::EthernetInterface> ethernet_interfaces;
  // By request kind. Kinds without an entry: pings get a noop_response, the Redfish requests
  // the reports above, anything else silence.
  std::map<TunnelKind, Answer> answers;
  // Every message the agent sends is gzip-compressed.
  bool gzip = false;
};

// One envelope from the server and when it arrived.
struct ReceivedEnvelope {
  agent::v1::TunnelServerToAgent message;
  std::chrono::steady_clock::time_point arrived;
};

class SimulatedTunnel : public ::grpc::ClientBidiReactor<agent::v1::TunnelAgentToServer,
                                                         agent::v1::TunnelServerToAgent> {
 public:
  ~SimulatedTunnel() override;

  // Sends a set_agent_id_request.
  void Announce(const std::string& agent_id);
  // Sends `envelope` exactly as given (its id included): for bad input and agent requests.
  void SendRaw(const agent::v1::TunnelAgentToServer& envelope);
  // Sends `envelope` with the next id of this agent; answers that id.
  std::uint64_t Send(agent::v1::TunnelAgentToServer envelope);
  // Replaces the answer for one kind, from now on.
  void SetAnswer(TunnelKind kind, Answer answer);
  // Stops answering pings (and resumes).
  void SetAnswerPings(bool answer);

  // Ends the agent's sending side once everything queued went out.
  void HalfClose();
  void Cancel();
  std::optional<::grpc::Status> WaitForDone(absl::Duration timeout);

  // Everything received so far, in order.
  std::vector<ReceivedEnvelope> Received();
  std::vector<ReceivedEnvelope> ReceivedOf(TunnelKind kind);
  // The first envelope of `kind` at or after index `from` of Received(), waiting up to
  // `timeout` for it.
  std::optional<ReceivedEnvelope> WaitForReceived(TunnelKind kind, absl::Duration timeout,
                                                  size_t from = 0);
  // Waits until `n` envelopes of `kind` arrived in all; false on time-out.
  bool WaitForCount(TunnelKind kind, size_t n, absl::Duration timeout);
  // Called for each envelope on arrival (on a library thread; must be quick). For the fleet
  // driver, which keeps no records.
  void SetObserver(std::function<void(const ReceivedEnvelope&)> observer);
  // Whether envelopes are kept for Received() (on by default).
  void SetRecording(bool record);

  void OnWriteDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const ::grpc::Status& status) override;

 private:
  friend class SimulatedAgent;
  struct Alive;

  SimulatedTunnel(agent::v1::Agent::Stub& stub, const std::string& authorization,
                  TunnelScript script);
  // What answers `request`, or nullopt for silence.
  std::optional<Answer> AnswerFor(const agent::v1::TunnelServerToAgent& request);
  void Enqueue(agent::v1::TunnelAgentToServer envelope);
  // REQUIRES: mutex_ held; no write in flight.
  void WriteNextLocked();

  ::grpc::ClientContext ctx_;
  agent::v1::TunnelServerToAgent incoming_;
  std::shared_ptr<Alive> alive_;
  std::mutex mutex_;
  std::condition_variable changed_;
  TunnelScript script_;
  bool answer_pings_ = true;
  bool record_ = true;
  std::function<void(const ReceivedEnvelope&)> observer_;
  std::uint64_t next_id_ = 1;
  std::vector<ReceivedEnvelope> received_;
  std::deque<agent::v1::TunnelAgentToServer> outgoing_;
  bool writing_ = false;
  bool half_close_ = false;
  bool closed_ = false;
  // The reads ended and the hold taken at the start was given back.
  bool reads_ended_ = false;
  std::optional<::grpc::Status> done_;
};

}  // namespace vornal::testing::agentsim

#endif  // VORNAL_TESTS_AGENT_SIMULATOR_TUNNEL_SESSION_H_
