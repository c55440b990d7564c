#ifndef VORNAL_TESTS_AGENT_SIMULATOR_SIMULATED_AGENT_H_
#define VORNAL_TESTS_AGENT_SIMULATOR_SIMULATED_AGENT_H_

// Simulated on-site agents for tests that drive vornal-api as real agents do: over the grpc++
// client (C core) with the callback API, so that one test process holds thousands of agents on
// the library's few threads, and with blocking helpers for tests that do one thing at a time.
//
//   SimulatedAgent agent("127.0.0.1:" + std::to_string(port), api_key);
//   auto started = agent.Startup(request);               // status and answer
//   std::unique_ptr<ConfigStream> stream = agent.OpenConfigStream(agent_id);
//   std::optional<ReceivedConfig> first = stream->WaitForNext(absl::Seconds(5));
//   auto shake = agent.Handshake(R"({"hostname":"h","ether":{"eth0":"aa:..."}})");
//   std::unique_ptr<Exchange> exchange = agent.OpenExchange();
//   exchange->Send(data); exchange->HalfClose(); exchange->WaitForDone(absl::Seconds(5));
//
// Each SimulatedAgent owns one channel whose connection no other agent shares (a local
// subchannel pool), so that every agent is one transport connection to the server, as every
// real agent is, and every call on it carries "authorization: Bearer <key>". Flight calls of
// one agent therefore share one connection: an exchange follows the handshake made on it.
//
// The tunnel session (OpenTunnel, tunnel_session.h) answers the server's requests by script,
// and the fleet driver (fleet.h) starts many SimulatedAgents and keeps their streams open; the
// user-service tests use agents made here to stand for the devices whose requests they send.
//
// Thread-safety: a SimulatedAgent may be used from several threads; each stream object is
// driven by one test thread while the library's threads deliver its callbacks. Streams must be
// destroyed before the agent that opened them; destroying one cancels its call and waits for
// its end.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "arrow/flight/Flight.grpc.pb.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "vornal/agent/v1/agent_service.grpc.pb.h"

namespace vornal::testing::agentsim {

// The end of one unary call: its status and, when OK, its answer.
template <typename Response>
struct CallResult {
  ::grpc::Status status;
  Response response;
};

// A configuration received on a stream and when it arrived.
struct ReceivedConfig {
  agent::v1::Config config;
  std::chrono::steady_clock::time_point arrived;
};

// An open GetConfigStream call.
class ConfigStream : public ::grpc::ClientReadReactor<agent::v1::Config> {
 public:
  ~ConfigStream() override;

  // The next configuration not yet taken by WaitForNext, waiting up to `timeout` for it.
  std::optional<ReceivedConfig> WaitForNext(absl::Duration timeout);
  // Everything received so far, in order.
  std::vector<ReceivedConfig> Received();
  // Cancels the call from the agent's side.
  void Cancel();
  // The call's final status once it ended, or nullopt after `timeout`.
  std::optional<::grpc::Status> WaitForDone(absl::Duration timeout);

  void OnReadDone(bool ok) override;
  void OnDone(const ::grpc::Status& status) override;

 private:
  friend class SimulatedAgent;
  ConfigStream(agent::v1::Agent::Stub& stub, const std::string& authorization,
               const std::string& agent_id);

  ::grpc::ClientContext ctx_;
  agent::v1::CheckRequest request_;
  agent::v1::Config incoming_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ReceivedConfig> received_;
  size_t taken_ = 0;
  std::optional<::grpc::Status> done_;
};

// An open DoExchange call: the agent sends FlightData, the server sends nothing.
class Exchange : public ::grpc::ClientBidiReactor<arrow::flight::protocol::FlightData,
                                                  arrow::flight::protocol::FlightData> {
 public:
  ~Exchange() override;

  // Queues one message; messages go out one after the other, in order.
  void Send(const arrow::flight::protocol::FlightData& data);
  // Ends the agent's side once every queued message went out.
  void HalfClose();
  void Cancel();
  // How many queued messages went out so far.
  int Written();
  std::optional<::grpc::Status> WaitForDone(absl::Duration timeout);

  void OnWriteDone(bool ok) override;
  void OnReadDone(bool ok) override;
  void OnDone(const ::grpc::Status& status) override;

 private:
  friend class SimulatedAgent;
  Exchange(arrow::flight::protocol::FlightService::Stub& stub, const std::string& authorization);
  // REQUIRES: mutex_ held; no write in flight.
  void WriteNextLocked();

  ::grpc::ClientContext ctx_;
  arrow::flight::protocol::FlightData incoming_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<arrow::flight::protocol::FlightData> outgoing_;
  bool writing_ = false;
  bool half_close_ = false;
  bool closed_ = false;
  int written_ = 0;
  std::optional<::grpc::Status> done_;
};

// A computer-system report of a cluster-blade node whose blade section (under the blade vendor's
// Oem key) is the JSON text `blade_json`, for example
// R"({"uuids": ["n1", "n2"], "stations": [3, 4]})".
redfish::v1::ComputerSystem BladeNodeReport(const std::string& blade_json);

class SimulatedAgent {
 public:
  // `address` is "host:port" of the server's plain port. With `source_address` (an IPv4
  // address of this host, such as any of 127.0.0.0/8) the agent's one connection comes from it:
  // it is made here, and the library does not make it again once it ended (the agent's calls
  // then end Unavailable, and a new SimulatedAgent connects anew, as a restarted agent does).
  SimulatedAgent(const std::string& address, const std::string& api_key,
                 const std::string& source_address = "");
  ~SimulatedAgent();
  SimulatedAgent(const SimulatedAgent&) = delete;
  SimulatedAgent& operator=(const SimulatedAgent&) = delete;

  // Every unary operation of Agent, each blocking until its answer (or `deadline` passed).
  CallResult<agent::v1::AckResponse> Noop(absl::Duration deadline = absl::Seconds(10));
  CallResult<agent::v1::StartupResponse> Startup(const agent::v1::StartupRequest& request,
                                                 absl::Duration deadline = absl::Seconds(10));
  CallResult<agent::v1::CheckResponse> Check(const std::string& agent_id,
                                             absl::Duration deadline = absl::Seconds(10));
  CallResult<agent::v1::Config> GetConfig(const std::string& id,
                                          absl::Duration deadline = absl::Seconds(10));
  CallResult<agent::v1::GetFileInfoResponse> GetFileInfo(
      const std::string& id, absl::Duration deadline = absl::Seconds(10));
  CallResult<agent::v1::GetFileContentsResponse> GetFileContents(
      const std::string& id, absl::Duration deadline = absl::Seconds(10));
  CallResult<agent::v1::AckResponse> UpdateAgentAction(
      const agent::v1::UpdateAgentActionRequest& request,
      absl::Duration deadline = absl::Seconds(10));
  CallResult<agent::v1::AckResponse> StoreMetrics(const agent::v1::StoreMetricsRequest& request,
                                                  absl::Duration deadline = absl::Seconds(10));
  CallResult<agent::v1::StoreRedfishComputerSystemResponse> StoreRedfishComputerSystem(
      const agent::v1::StoreRedfishComputerSystemRequest& request,
      absl::Duration deadline = absl::Seconds(10));

  // A configuration stream for `agent_id`.
  std::unique_ptr<ConfigStream> OpenConfigStream(const std::string& agent_id);
  // A tunnel answering by `script`; it announces nothing until told (SimulatedTunnel).
  std::unique_ptr<SimulatedTunnel> OpenTunnel(TunnelScript script = {});

  // One Flight handshake with `payload` as its request's payload: the call's status and the
  // one answer (empty when none came).
  CallResult<arrow::flight::protocol::HandshakeResponse> Handshake(
      const std::string& payload, absl::Duration deadline = absl::Seconds(10));
  // An exchange on this agent's connection; `api_key`, when not empty, is sent in place of the
  // agent's own key.
  std::unique_ptr<Exchange> OpenExchange(const std::string& api_key = "");
  // One call of the other Flight operations by name ("DoAction", "DoGet", "DoPut",
  // "GetFlightInfo", "GetSchema", "ListActions", "ListFlights"): its final status. These
  // answer at once, so this one helper blocks a thread of its own (the synchronous API).
  ::grpc::Status CallOtherFlightOperation(const std::string& name);

  const std::string& authorization() const { return authorization_; }

 private:
  std::shared_ptr<::grpc::Channel> channel_;
  std::unique_ptr<agent::v1::Agent::Stub> agent_;
  std::unique_ptr<arrow::flight::protocol::FlightService::Stub> flight_;
  const std::string authorization_;
};

}  // namespace vornal::testing::agentsim

#endif  // VORNAL_TESTS_AGENT_SIMULATOR_SIMULATED_AGENT_H_
