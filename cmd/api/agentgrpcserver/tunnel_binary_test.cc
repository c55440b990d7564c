// The tunnel of vornal-api binaries, driven by simulated agents, and requests to those agents
// from this test process, a process that holds no tunnel: everything crosses Redis.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/mongo/stores/api_keys_store.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;
using vornal::testing::agentsim::Answer;
using vornal::testing::agentsim::SimulatedAgent;
using vornal::testing::agentsim::SimulatedTunnel;
using vornal::testing::agentsim::TunnelScript;
using Kind = agent::v1::TunnelServerToAgent::MessageTypeCase;

constexpr absl::Duration kWait = absl::Seconds(10);

// Binaries with H = 2 (pings every second) on the fixture's database and the shared Redis;
// the fixture's in-process service is the third process, the one that sends requests.
class TunnelBinaryTest : public ::testing::Test {
 protected:
  TunnelBinaryTest() : f_(2) {}

  void SetUp() override {
    f_.SeedDefaultSubscription();
    alice_ = f_.NewUser("alice");
    alice_key_ = NewKey(alice_);
  }

  std::unique_ptr<app::ApiProcess> StartBinary() {
    auto api = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--device-online-heartbeat-secs", "2", "--trace"},
        std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url}});
    EXPECT_TRUE(api->WaitUntilStarted()) << api->Stderr();
    return api;
  }
  static std::string AddressOf(app::ApiProcess& api) {
    return "127.0.0.1:" + std::to_string(api.ListeningPort());
  }

  std::string NewKey(const std::string& user) {
    const std::unique_ptr<mongo::MongoApiKeysDAO> keys = mongo::NewApiKeysDAO(*f_.db);
    model::ApiKey key;
    key.description = "agent";
    key.created_by_user_id = user;
    EXPECT_TRUE(keys->Create(key).ok());
    return key.key;
  }

  // A device of alice's with a fresh agent id.
  model::Device NewAgentDevice() { return f_.NewDevice(alice_, {}, mongo::NewRecordID()); }

  // Opens `agent`'s tunnel, announces `agent_id` and waits for the two Redfish requests.
  std::unique_ptr<SimulatedTunnel> Announced(SimulatedAgent& agent, const std::string& agent_id,
                                             TunnelScript script = {}) {
    std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel(std::move(script));
    tunnel->Announce(agent_id);
    EXPECT_TRUE(tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, kWait));
    return tunnel;
  }

  ServiceFixture f_;
  std::string alice_, alice_key_;
};

TEST_F(TunnelBinaryTest, ARequestFromAnotherProcessReachesTheAgentAndItsAnswerComesBack) {
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const model::Device device = NewAgentDevice();
  SimulatedAgent agent(AddressOf(*api), alice_key_);
  TunnelScript script;
  agent::v1::TunnelAgentToServer reset;
  reset.mutable_redfish_reset_response();
  script.answers[Kind::kRedfishResetRequest] = Answer::Reply(reset);
  agent::v1::TunnelAgentToServer busses;
  busses.mutable_i2c_find_busses_response()->add_adapters()->set_name("i2c-1");
  script.answers[Kind::kI2CFindBussesRequest] = Answer::Reply(busses);
  script.answers[Kind::kI2CFindComponentsRequest] = Answer::Error(5, "no bus");
  std::unique_ptr<SimulatedTunnel> tunnel = Announced(agent, device.agent_id, script);

  agent::v1::TunnelServerToAgent request;
  request.mutable_redfish_reset_request();
  agent::v1::TunnelAgentToServer reply;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(f_.service->TunnelSendRecv(device.agent_id, request, reply).ok());
  EXPECT_TRUE(reply.has_redfish_reset_response());
  EXPECT_EQ(reply.response_to_id(), request.id()) << "the request keeps its id";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  const std::vector<vornal::testing::agentsim::ReceivedEnvelope> resets =
      tunnel->ReceivedOf(Kind::kRedfishResetRequest);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].message.id(), request.id()) << "forwarded with the publisher's id";

  agent::v1::TunnelServerToAgent find_busses;
  find_busses.mutable_i2c_find_busses_request();
  ASSERT_TRUE(f_.service->TunnelSendRecv(device.agent_id, find_busses, reply).ok());
  ASSERT_EQ(reply.i2c_find_busses_response().adapters_size(), 1);
  EXPECT_EQ(reply.i2c_find_busses_response().adapters(0).name(), "i2c-1");

  agent::v1::TunnelServerToAgent find_components;
  find_components.mutable_i2c_find_components_request();
  const absl::Status refused = f_.service->TunnelSendRecv(device.agent_id, find_components, reply);
  EXPECT_EQ(refused.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(refused.message(), "no bus");
  EXPECT_TRUE(IsAgentStatus(refused));
  EXPECT_FALSE(IsNoAgentResponse(refused));
}

}  // namespace
}  // namespace vornal::agentgrpcserver
