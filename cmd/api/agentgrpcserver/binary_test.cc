// vornal-api as a deployment runs it, driven by simulated agents over the grpc++ client, with
// its records put in place through the stores on the same database.

#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;
using vornal::testing::agentsim::ConfigStream;
using vornal::testing::agentsim::Exchange;
using vornal::testing::agentsim::SimulatedAgent;

class AgainstTheBinaryTest : public ::testing::Test {
 protected:
  void Start(const std::string& heartbeat_secs) {
    f_.SeedDefaultSubscription();
    alice_ = f_.NewUser("alice");
    bob_ = f_.NewUser("bob");
    alice_key_ = NewKey(alice_);
    bob_key_ = NewKey(bob_);
    api_ = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--device-online-heartbeat-secs", heartbeat_secs, "--trace"},
        std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url}});
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    address_ = "127.0.0.1:" + std::to_string(api_->ListeningPort());
  }

  std::string NewKey(const std::string& user) { return f_.NewApiKey(user); }

  ServiceFixture f_;
  std::string alice_, bob_, alice_key_, bob_key_;
  std::unique_ptr<app::ApiProcess> api_;
  std::string address_;
};

TEST_F(AgainstTheBinaryTest, StartupCheckConfigurationAndFiles) {
  Start("2");
  SimulatedAgent agent(address_, alice_key_);
  EXPECT_TRUE(agent.Noop().status.ok());

  agent::v1::StartupRequest startup;
  startup.set_hostname("bin-1");
  startup.add_mac_addrs("f0:00:00:00:00:01");
  startup.add_ip_addrs("10.2.0.1");
  const auto started = agent.Startup(startup);
  ASSERT_TRUE(started.status.ok()) << started.status.error_message();
  const absl::StatusOr<model::Device> device =
      f_.cached_devices->FindByMacAddr({"f0:00:00:00:00:01"});
  ASSERT_TRUE(device.ok()) << device.status();
  EXPECT_EQ(started.response.config_id(), device->config_id);
  EXPECT_TRUE(f_.Online(device->agent_id));

  const auto config = agent.GetConfig(started.response.config_id());
  ASSERT_TRUE(config.status.ok()) << config.status.error_message();
  EXPECT_EQ(config.response.agent_id(), device->agent_id);
  const auto checked = agent.Check(device->agent_id);
  ASSERT_TRUE(checked.status.ok()) << checked.status.error_message();
  EXPECT_EQ(checked.response.config_id(), device->config_id);

  struct Refusal {
    const char* name;
    ::grpc::Status status;
    ::grpc::StatusCode code;
    const char* message;
  };
  SimulatedAgent intruder(address_, bob_key_);
  agent::v1::StoreMetricsRequest metrics;
  metrics.set_agent_id(device->agent_id);
  agent::v1::StoreRedfishComputerSystemRequest unknown;
  unknown.set_agent_id("nosuchagent000000001");
  unknown.mutable_computer_system()->set_host_name("h");
  const Refusal refusals[] = {
      {"unknown configuration", agent.GetConfig("nosuchconfig00000000").status,
       ::grpc::StatusCode::NOT_FOUND, "not found"},
      {"unknown agent checks in", agent.Check("nosuchagent000000001").status,
       ::grpc::StatusCode::UNKNOWN, "not found"},
      {"another tenant checks in", intruder.Check(device->agent_id).status,
       ::grpc::StatusCode::PERMISSION_DENIED, "No permission to access this record"},
      {"unknown action", agent.UpdateAgentAction({}).status, ::grpc::StatusCode::INTERNAL,
       "Failed loading agent action for update"},
      {"metrics of an unknown agent", agent.StoreMetrics({}).status, ::grpc::StatusCode::NOT_FOUND,
       "Agent not found"},
      {"metrics without a metrics store", agent.StoreMetrics(metrics).status,
       ::grpc::StatusCode::UNAVAILABLE, "No metrics store is configured"},
      {"a computer system of an unknown agent", agent.StoreRedfishComputerSystem(unknown).status,
       ::grpc::StatusCode::UNKNOWN, "not found"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.status.error_code(), r.code);
    EXPECT_EQ(r.status.error_message(), r.message);
  }

  // A binary file of the caller's, whole in one message; another tenant's is missing.
  std::string binary(1000001, '\0');
  for (size_t i = 0; i < binary.size(); i += 3) binary[i] = static_cast<char>(i % 253);
  model::FileInfo mine;
  mine.filename = "blob.bin";
  mine.uploaded_by_user_ids = {alice_};
  ASSERT_TRUE(f_.real_files->Create(mine, binary).ok());
  model::FileInfo theirs;
  theirs.filename = "theirs.bin";
  theirs.uploaded_by_user_ids = {bob_};
  ASSERT_TRUE(f_.real_files->Create(theirs, "secret").ok());
  const auto info = agent.GetFileInfo(mine.id);
  ASSERT_TRUE(info.status.ok()) << info.status.error_message();
  EXPECT_EQ(info.response.file_info().size(), 1000001u);
  EXPECT_EQ(info.response.file_info().filename(), "blob.bin");
  const auto contents = agent.GetFileContents(mine.id);
  ASSERT_TRUE(contents.status.ok()) << contents.status.error_message();
  EXPECT_TRUE(contents.response.contents() == binary);
  for (const std::string& id : {theirs.id, std::string("nosuchfile0000000000")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(agent.GetFileInfo(id).status.error_message(), "FileInfo not found");
    EXPECT_EQ(agent.GetFileContents(id).status.error_message(), "File contents not found");
  }
}

TEST_F(AgainstTheBinaryTest, TheConfigurationStreamFollowsTheDevice) {
  Start("2");
  const model::Device device = f_.NewDevice(alice_, {"f0:00:00:00:00:11"}, "binstream00000000011");
  SimulatedAgent agent(address_, alice_key_);
  std::unique_ptr<ConfigStream> stream = agent.OpenConfigStream(device.agent_id);
  const auto first = stream->WaitForNext(absl::Seconds(10));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(f_.Stored(device.id).config_id, first->config.id()) << "generated and sent first";

  model::Config next;
  next.agent_id = device.agent_id;
  next.hat_id = "h-next";
  next.hash = *next.ComputeHash();
  ASSERT_TRUE(f_.configs->Create(next).ok());
  model::Device pointed = f_.Stored(device.id);
  pointed.config_id = next.id;
  ASSERT_TRUE(f_.cached_devices->UpdateFields(pointed, {"config"}).ok());
  const auto asked = std::chrono::steady_clock::now();
  const auto second = stream->WaitForNext(absl::Seconds(2));
  ASSERT_TRUE(second.has_value()) << "within 2 seconds";
  EXPECT_EQ(second->config.id(), next.id);
  EXPECT_LT(second->arrived - asked, std::chrono::seconds(2));

  stream->Cancel();
  const std::optional<::grpc::Status> ended = stream->WaitForDone(absl::Seconds(5));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->error_code(), ::grpc::StatusCode::CANCELLED);

  std::unique_ptr<ConfigStream> unknown = agent.OpenConfigStream("nosuchagent000000001");
  const std::optional<::grpc::Status> refused = unknown->WaitForDone(absl::Seconds(5));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(refused->error_message(), "not found");
}

TEST_F(AgainstTheBinaryTest, FlightHandshakeAndExchangeShareTheAgentsConnection) {
  Start("5");
  SimulatedAgent agent(address_, alice_key_);
  const auto shake =
      agent.Handshake(R"({"hostname":"flight-1","ether":{"eth0":"f0:00:00:00:00:21"},)"
                      R"("inet":{"eth0":"10.3.0.1"}})");
  ASSERT_TRUE(shake.status.ok()) << shake.status.error_message();
  const std::string& payload = shake.response.payload();
  ASSERT_EQ(payload.size(), 34u) << payload;
  const std::string agent_id = payload.substr(12, 20);
  EXPECT_EQ(payload, R"({"agentID":")" + agent_id + R"("})");
  const absl::StatusOr<model::Device> device = f_.cached_devices->FindByAgentID(agent_id);
  ASSERT_TRUE(device.ok()) << device.status();
  EXPECT_EQ(device->name, "flight-1");
  EXPECT_EQ(device->last_ip_addr, "10.3.0.1");

  for (const char* bad :
       {"not json", "[]", R"({"hostname":5})", R"({"ether":["x"]})", R"({"inet":{"eth0":1}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(agent.Handshake(bad).status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  }

  // Only the exchange runs: its renewals every 2 seconds keep the 5-second mark alive.
  std::unique_ptr<Exchange> exchange = agent.OpenExchange();
  arrow::flight::protocol::FlightData data;
  data.set_data_body("payload-21");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  while (std::chrono::steady_clock::now() < until) {
    exchange->Send(data);
    EXPECT_TRUE(f_.Online(agent_id));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  exchange->HalfClose();
  const std::optional<::grpc::Status> done = exchange->WaitForDone(absl::Seconds(10));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok()) << done->error_message();
  EXPECT_TRUE(api_->WaitForLine("got flight data").has_value());
  EXPECT_TRUE(api_->WaitForLine("payload-21").has_value());

  // Another tenant's key on this connection is refused; a fresh connection has no agent.
  std::unique_ptr<Exchange> intruding = agent.OpenExchange(bob_key_);
  intruding->HalfClose();
  const std::optional<::grpc::Status> refused = intruding->WaitForDone(absl::Seconds(10));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error_code(), ::grpc::StatusCode::PERMISSION_DENIED);

  SimulatedAgent stranger(address_, alice_key_);
  std::unique_ptr<Exchange> fresh = stranger.OpenExchange();
  fresh->Send(data);
  fresh->HalfClose();
  const std::optional<::grpc::Status> fresh_done = fresh->WaitForDone(absl::Seconds(10));
  ASSERT_TRUE(fresh_done.has_value());
  EXPECT_TRUE(fresh_done->ok()) << fresh_done->error_message();
  EXPECT_FALSE(f_.Online(""));

  for (const char* name :
       {"DoAction", "DoGet", "DoPut", "GetFlightInfo", "GetSchema", "ListActions", "ListFlights"}) {
    SCOPED_TRACE(name);
    const ::grpc::Status status = agent.CallOtherFlightOperation(name);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(status.error_message(), "NIY");
  }
}

TEST_F(AgainstTheBinaryTest, AnInterruptShutsTheFlightAndAgentServicesDownInOrder) {
  Start("2");
  api_->Signal(SIGINT);
  EXPECT_TRUE(app::ExitedWith(api_->WaitForExit(), 0)) << api_->Stderr();
  const std::vector<std::string>& lines = api_->Lines();
  int flight = -1;
  int agent = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("ArrowFlightServer:Shutdown()") != std::string::npos) flight = i;
    if (lines[i].find("msg=\"Shutdown()\"") != std::string::npos &&
        lines[i].find("component=AgentGrpcServer") != std::string::npos) {
      agent = i;
    }
  }
  EXPECT_GE(flight, 0) << api_->Stderr();
  EXPECT_GT(agent, flight) << api_->Stderr();
}

}  // namespace
}  // namespace vornal::agentgrpcserver
