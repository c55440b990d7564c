// I2C discovery and the Redfish reset: requests that the user service sends to agents through
// the tunnel relay, answered by simulated agents holding their tunnels on the fixture's own
// server or on a vornal-api process of their own.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/bitscope/bitscope.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/servers.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::agentsim::Answer;
using testing::agentsim::SimulatedAgent;
using testing::agentsim::SimulatedTunnel;
using testing::agentsim::TunnelScript;
using Kind = agent::v1::TunnelServerToAgent::MessageTypeCase;

// Upper limit for things that happen asynchronously. WaitOnline polls against it and returns as
// soon as its condition holds, so there the full ten seconds pass only when the test is about to
// fail.
constexpr absl::Duration kWait = absl::Seconds(10);
// The fixture's heartbeat setting: how long a request waits for an answer.
constexpr auto kHeartbeat = std::chrono::seconds(2);
// I2C callers get this text both when an agent stays silent and when the device has no agent at
// all. A reset never shows it in these tests, because silence after a direct reset counts as
// success.
constexpr char kNoResponse[] = "Failed to receive a response from agent";

// Calling the mutable accessor is what selects this payload in the message, even though nothing is
// filled in. Without that call the reply would carry no payload type.
agent::v1::TunnelAgentToServer ResetDone() {
  agent::v1::TunnelAgentToServer reply;
  reply.mutable_redfish_reset_response();
  return reply;
}

// Shared ground for the tests. PutDevice or PutBlade stores the records, Connect puts a simulated
// agent behind a device, and FindBusses, FindComponents and Reset call the service in process
// under a chosen user. A test then compares the returned status with what the tunnel received or
// what a recorder saw on the agent's outbox channel.
class AgentRequestsTest : public ::testing::Test {
 protected:
  AgentRequestsTest() : alice_(f_.NewUser("alice")), bob_(f_.NewUser("bob")) {}

  std::string Address() const { return "127.0.0.1:" + std::to_string(f_.port()); }

  // A device of alice's with a fresh agent identifier, optionally edited before it is stored.
  model::Device PutDevice(const std::string& name,
                          const std::function<void(model::Device&)>& edit = {}) {
    model::Device device;
    device.name = name;
    // The outbox channel is derived from this identifier, so the unique part keeps devices with
    // the same name in different tests from sharing a channel.
    device.agent_id = absl::StrCat("agent-", testing::UniqueDatabaseName(), "-", name);
    device.owner_user_id = alice_.id;
    device.created_by_user_id = alice_.id;
    device.updated_by_user_id = alice_.id;
    // The edit runs after the defaults so that it can undo them, for example by clearing agent_id
    // or by moving the ownership from alice to a team.
    if (edit) edit(device);
    const absl::Status status = f_.stores().devices_dao->Create(device);
    // ASSERT macros need a function that returns void, so the helpers that return a value use
    // EXPECT and carry on after a failure.
    EXPECT_TRUE(status.ok()) << status;
    return device;
  }

  // `device`'s agent holding its tunnel on `address` (the fixture's server unless given),
  // announced; the two Redfish requests of the announcement go unanswered.
  SimulatedTunnel& Connect(const model::Device& device, TunnelScript script = {},
                           const std::string& address = "") {
    agents_.push_back(
        std::make_unique<SimulatedAgent>(address.empty() ? Address() : address, alice_.key));
    // try_emplace leaves an entry alone if the script already has one, so a test can still give
    // its own answer to these two requests.
    script.answers.try_emplace(Kind::kGetRedfishComputerSystemRequest, Answer::Silence());
    script.answers.try_emplace(Kind::kGetRedfishEthernetInterfacesRequest, Answer::Silence());
    tunnels_.push_back(agents_.back()->OpenTunnel(std::move(script)));
    tunnels_.back()->Announce(device.agent_id);
    // Both waits must finish before a test sends anything. Redis does not keep a published message
    // for later subscribers, so a request sent before the subscription exists would be lost and
    // would look like a silent agent.
    EXPECT_TRUE(
        tunnels_.back()->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, kWait));
    // The announcement subscribes to the outbox after it sent its Redfish requests.
    EXPECT_TRUE(agentgrpcserver::testing::WaitForOutboxSubscribers(f_.redis(), device.agent_id));
    // The reference stays valid when later Connect calls grow the vector, because the elements are
    // unique_ptrs and the tunnel objects themselves do not move.
    return *tunnels_.back();
  }
  // Waits until the tunnel's heartbeat marked the agent online.
  void WaitOnline(const std::string& agent_id) {
    const absl::Time deadline = absl::Now() + kWait;
    while (absl::Now() < deadline) {
      absl::StatusOr<std::vector<std::string>> online = f_.stores().state_dao->GetOnlineAgentIDs();
      // A fatal failure here leaves this helper only; the calling test goes on with its next
      // statement.
      ASSERT_TRUE(online.ok()) << online.status();
      if (std::find(online->begin(), online->end(), agent_id) != online->end()) return;
      absl::SleepFor(absl::Milliseconds(50));
    }
    FAIL() << agent_id << " never came online";
  }

  // Calls the service method directly instead of going through a gRPC channel, so the status
  // checked is the one the method returned. `caller` is a user id, which lets a test act as bob.
  absl::StatusOr<user::v1::I2cFindBussesResponse> FindBusses(const std::string& device_id,
                                                             const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    user::v1::I2cFindBussesRequest request;
    request.set_device_id(device_id);
    return f_.service().I2CFindBusses(ctx, request);
  }
  // Runs as alice, who owns the devices by default, so the tests using it are about the agent's
  // side and not about permissions.
  absl::StatusOr<user::v1::I2cFindComponentsResponse> FindComponents(const std::string& device_id,
                                                                     std::uint32_t bus) {
    grpc::CallContext ctx = f_.CallAs(alice_.id);
    user::v1::I2cFindComponentsRequest request;
    request.set_device_id(device_id);
    request.set_bus(bus);
    return f_.service().I2CFindComponents(ctx, request);
  }
  // `reset_type` is a plain int so that a test can also send a bare number such as 99. An empty
  // `caller` stands for alice.
  absl::Status Reset(const std::string& device_id, int reset_type, const std::string& caller = "") {
    grpc::CallContext ctx = f_.CallAs(caller.empty() ? alice_.id : caller);
    user::v1::RedfishResetSystemRequest request;
    request.set_id(device_id);
    request.set_reset_type(static_cast<redfish::v1::ResetType>(reset_type));
    return f_.service().RedfishResetSystem(ctx, request).status();
  }

  // A blade chassis of alice's whose devices are `names` in that order; the first is the
  // target, with a station in its OEM data (or `target_oem` when given).
  std::vector<model::Device> PutBlade(const std::vector<std::string>& names,
                                      std::optional<model::FreeFormMap> target_oem = std::nullopt) {
    // The chassis is stored first because the devices refer to it by id.
    const model::Chassis chassis = PutChassis(f_, {.name = "blade", .owner_user = alice_.id});
    std::vector<model::Device> devices;
    for (const std::string& name : names) {
      devices.push_back(PutDevice(name, [&](model::Device& d) {
        d.chassis_id = chassis.id;
        // A device is added to the vector after PutDevice has returned, so the vector is empty
        // only while the first one is being edited. That makes the first name the target, and the
        // others get no OEM data.
        if (devices.empty()) {
          // No value and an empty map differ here: std::nullopt gives the default with station 3,
          // while an empty FreeFormMap is a value and stores a target without any OEM data.
          d.oem = target_oem.value_or(model::FreeFormMap{
              {bitscope::kBladeVendorOemKey, nlohmann::json{{"station", 3}}}, {"other", "x"}});
        }
      }));
    }
    // The tests on power off and on depend on the order in which neighbours are tried, so the
    // helper checks that the chassis lists exactly these devices in the order they were created.
    const model::List<std::string> listed =
        f_.stores().chasses_dao->FindByID(chassis.id)->device_ids;
    EXPECT_EQ(std::vector<std::string>(listed.begin(), listed.end()), [&devices] {
      std::vector<std::string> ids;
      for (const model::Device& d : devices) ids.push_back(d.id);
      return ids;
    }());
    return devices;
  }

  // Declared first, so it exists before the users it creates and is destroyed last, after the
  // tunnels and agents that may be connected to its server.
  testing::UserServiceFixture f_;
  testing::UserServiceFixture::NewUserResult alice_;
  testing::UserServiceFixture::NewUserResult bob_;
  // Tunnels end before their agents.
  std::vector<std::unique_ptr<SimulatedAgent>> agents_;
  std::vector<std::unique_ptr<SimulatedTunnel>> tunnels_;
};

TEST_F(AgentRequestsTest, TheAgentsI2cListsAreCopiedAsTheyCame) {
  const model::Device device = PutDevice("i2c");
  agent::v1::TunnelAgentToServer two;
  common::v1::I2cAdapter* first = two.mutable_i2c_find_busses_response()->add_adapters();
  first->set_nr(1);
  first->set_name("i2c-1");
  first->set_funcs("I2C SMBUS");
  first->set_algo("smbus");
  // The second adapter carries nothing but number 0, to show that an entry made of default values
  // is not dropped. `first` remains usable after this add, since a repeated message field does not
  // move its elements.
  two.mutable_i2c_find_busses_response()->add_adapters()->set_nr(0);
  agent::v1::TunnelAgentToServer addresses;
  // The higher address comes first on purpose for the comparison below: ElementsAre checks the
  // order, so a sorted list would fail.
  addresses.mutable_i2c_find_components_response()->add_addresses(0x48);
  addresses.mutable_i2c_find_components_response()->add_addresses(0x20);
  TunnelScript script;
  script.answers[Kind::kI2CFindBussesRequest] = Answer::Reply(two);
  script.answers[Kind::kI2CFindComponentsRequest] = Answer::Reply(addresses);
  SimulatedTunnel& tunnel = Connect(device, script);

  const absl::StatusOr<user::v1::I2cFindBussesResponse> busses = FindBusses(device.id, alice_.id);
  ASSERT_TRUE(busses.ok()) << busses.status();
  ASSERT_EQ(busses->adapters_size(), 2);
  // Comparing the text form covers number, name, funcs and algo in one go.
  EXPECT_EQ(busses->adapters(0).DebugString(), first->DebugString());
  EXPECT_EQ(busses->adapters(1).nr(), 0);
  const std::vector<testing::agentsim::ReceivedEnvelope> asked =
      tunnel.ReceivedOf(Kind::kI2CFindBussesRequest);
  ASSERT_EQ(asked.size(), 1u);
  // The server starts this exchange, so its request must not be marked as a response to an earlier
  // agent message.
  EXPECT_FALSE(asked[0].message.has_response_to_id());

  // Bus 0 is a real bus and must not be taken for a missing value: the request has to go out, and
  // the agent has to see 0.
  const absl::StatusOr<user::v1::I2cFindComponentsResponse> components =
      FindComponents(device.id, 0);
  ASSERT_TRUE(components.ok()) << components.status();
  EXPECT_THAT(components->addresses(), ElementsAre(0x48, 0x20));
  const std::vector<testing::agentsim::ReceivedEnvelope> on_bus =
      tunnel.ReceivedOf(Kind::kI2CFindComponentsRequest);
  ASSERT_EQ(on_bus.size(), 1u);
  EXPECT_EQ(on_bus[0].message.i2c_find_components_request().bus(), 0u);

  agent::v1::TunnelAgentToServer none;
  // The payload is present but lists nothing. That is a valid answer and gives OK with no
  // adapters, unlike a reply of another type, which is an error.
  none.mutable_i2c_find_busses_response();
  tunnel.SetAnswer(Kind::kI2CFindBussesRequest, Answer::Reply(none));
  const absl::StatusOr<user::v1::I2cFindBussesResponse> empty = FindBusses(device.id, alice_.id);
  ASSERT_TRUE(empty.ok()) << empty.status();
  EXPECT_THAT(empty->adapters(), IsEmpty());

  // Over grpc++: the RPC's own spelling reaches the same operation.
  user::v1::I2cFindComponentsRequest over_grpc;
  over_grpc.set_device_id(device.id);
  // 300 does not fit in one byte; cut to eight bits it would arrive as 44. The check at the end of
  // the test shows that the full number reaches the agent.
  over_grpc.set_bus(300);
  user::v1::I2cFindComponentsResponse answer;
  // The temporary client context lives until the end of the full expression, which is long enough
  // for this blocking call.
  const ::grpc::Status status =
      f_.stub().I2cFindComponents(f_.ClientContextFor(alice_.key).get(), over_grpc, &answer);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_THAT(answer.addresses(), ElementsAre(0x48, 0x20));
  // The tunnel keeps the earlier request for bus 0 as well, so the last entry is the one to look
  // at.
  EXPECT_EQ(tunnel.ReceivedOf(Kind::kI2CFindComponentsRequest)
                .back()
                .message.i2c_find_components_request()
                .bus(),
            300u);
}

TEST_F(AgentRequestsTest, WhatTheAgentAnswersOtherwiseReachesTheCaller) {
  const model::Device device = PutDevice("i2c");
  SimulatedTunnel& tunnel = Connect(device);
  struct Case {
    std::string name;
    Answer answer;
    absl::StatusCode code;
    std::string message;
  };
  // A valid message of the wrong kind for an I2C request, used to show that the service checks the
  // payload type before reading a list from it.
  agent::v1::TunnelAgentToServer noop;
  noop.mutable_noop_response();
  // Code 5 is NOT_FOUND in gRPC and passes through with its message. Code 0 means OK, but an error
  // payload holds no list to return, so it is reported as an unexpected reply and not as success.
  const Case cases[] = {
      {"the agent's status", Answer::Error(5, "no such bus"), absl::StatusCode::kNotFound,
       "no such bus"},
      {"another payload", Answer::Reply(noop), absl::StatusCode::kUnknown,
       "Unexpected reply from agent"},
      {"an error payload with code OK", Answer::Error(0, ""), absl::StatusCode::kUnknown,
       "Unexpected reply from agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel.SetAnswer(Kind::kI2CFindComponentsRequest, c.answer);
    // A fresh capture in each round, so that a line logged for an earlier case cannot satisfy the
    // check of a later one.
    const std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
    const absl::Status status = FindComponents(device.id, 9).status();
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    // The two escaped bytes are the UTF-8 form of the superscript two. The literal is split after
    // them because C is a hex digit, and the compiler would otherwise read it as part of the last
    // escape.
    EXPECT_TRUE(
        log->Contains("Failed requesting list of I\xC2\xB2"
                      "C components"))
        << absl::StrJoin(log->Lines(), "\n");
  }
}

TEST_F(AgentRequestsTest, ASilentAgentFailsTheI2cCallAfterTheHeartbeatPeriod) {
  const model::Device device = PutDevice("silent");
  Connect(device);  // answers no I2C request
  const std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const auto asked = std::chrono::steady_clock::now();
  user::v1::I2cFindBussesRequest request;
  request.set_device_id(device.id);
  user::v1::I2cFindBussesResponse answer;
  const ::grpc::Status status =
      f_.stub().I2cFindBusses(f_.ClientContextFor(alice_.key).get(), request, &answer);
  // The lower bound shows that the call really waited for an answer. With a heartbeat of 2 s and
  // 100 ms of tolerance, anything under 1.9 s fails.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kHeartbeat - std::chrono::milliseconds(100));
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(status.error_message(), kNoResponse);
  EXPECT_TRUE(
      log->Contains("level=error msg=\"Failed requesting list of I\xC2\xB2"
                    "C busses\""))
      << absl::StrJoin(log->Lines(), "\n");
  EXPECT_TRUE(log->Contains("device=" + device.id)) << absl::StrJoin(log->Lines(), "\n");
}

TEST_F(AgentRequestsTest, I2cRequestsNeedAKnownDeviceItsWriterAndAnAgent) {
  const std::string team = f_.NewTeam(alice_.id, {bob_.id});
  // The user owner is cleared so that access depends on the team alone. Bob is listed in that team
  // and is still refused below, so being in the team does not give him the right to make this
  // request.
  const model::Device teams = PutDevice("team's", [&team](model::Device& d) {
    d.owner_user_id.clear();
    d.owner_team_id = team;
  });
  const model::Device agentless =
      PutDevice("no agent", [](model::Device& d) { d.agent_id.clear(); });
  ChannelRecorder teams_outbox(f_.redis(), agentgrpcserver::TunnelOutboxChannel(teams.agent_id));
  // The channel that an empty agent identifier would lead to. Listening here shows whether a
  // request for a device without an agent is published anyway.
  ChannelRecorder nobodys_outbox(f_.redis(), agentgrpcserver::TunnelOutboxChannel(""));

  const absl::Status refused = FindBusses(teams.id, bob_.id).status();
  EXPECT_EQ(refused.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.message(), "No permission to access this record");

  const absl::Status unknown = FindBusses("no-such-device", alice_.id).status();
  EXPECT_EQ(unknown.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(unknown.message(), "No such system");

  const auto asked = std::chrono::steady_clock::now();
  const absl::Status nobody = FindComponents(agentless.id, 1).status();
  // The status is the same as for a silent agent, so only the time tells the two apart: this
  // answer must come within 1 s, half the heartbeat period.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kHeartbeat / 2) << "no wait for an agent";
  EXPECT_EQ(nobody.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(nobody.message(), kNoResponse);

  // What would have been published came before these answers.
  const model::Device probe = PutDevice("probe");
  ChannelRecorder probe_outbox(f_.redis(), agentgrpcserver::TunnelOutboxChannel(probe.agent_id));
  // The probe has an agent identifier but no tunnel, so its request is published and then fails
  // for want of an answer. Its arrival at the recorder marks the point up to which the other two
  // channels must have stayed empty.
  EXPECT_EQ(FindBusses(probe.id, alice_.id).status().message(), kNoResponse);
  ASSERT_TRUE(probe_outbox.WaitFor(1, kWait));
  EXPECT_THAT(teams_outbox.Payloads(), IsEmpty());
  EXPECT_THAT(nobodys_outbox.Payloads(), IsEmpty());
}

TEST_F(AgentRequestsTest, ASoftDeletedDeviceIsStillAsked) {
  const model::Device device = PutDevice("deleted");
  agent::v1::TunnelAgentToServer busses;
  busses.mutable_i2c_find_busses_response()->add_adapters()->set_name("i2c-3");
  TunnelScript script;
  script.answers[Kind::kI2CFindBussesRequest] = Answer::Reply(busses);
  Connect(device, script);
  // The deletion happens once the tunnel is up. The device lookup still finds the record and its
  // agent identifier, so the request takes the usual way.
  ASSERT_TRUE(f_.stores().devices_dao->DeleteSoftlyByID(device.id, alice_.id).ok());
  const absl::StatusOr<user::v1::I2cFindBussesResponse> found = FindBusses(device.id, alice_.id);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->adapters_size(), 1);
  EXPECT_EQ(found->adapters(0).name(), "i2c-3");
}

TEST_F(AgentRequestsTest, DirectResetsGoToTheNodesOwnAgentAsTheyCame) {
  const model::Device device = PutDevice("node");
  TunnelScript script;
  script.answers[Kind::kRedfishResetRequest] = Answer::Reply(ResetDone());
  SimulatedTunnel& tunnel = Connect(device, script);

  // Power off and on need a control plane, which a device outside any chassis is not part of.
  for (const int reset_type : {redfish::v1::RT_On, redfish::v1::RT_ForceOff}) {
    SCOPED_TRACE(reset_type);
    const absl::Status status = Reset(device.id, reset_type);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(status.message(),
              "This system cannot have its power managed because it is not a part of a control "
              "plane");
  }
  // Despite its name, ForceOn is not treated like On: it goes straight to the node's own agent.
  // The bare 99 is passed on unchanged and not rejected.
  for (const int reset_type : {static_cast<int>(redfish::v1::RT_ForceOn), 99}) {
    SCOPED_TRACE(reset_type);
    EXPECT_TRUE(Reset(device.id, reset_type).ok());
  }
  const std::vector<testing::agentsim::ReceivedEnvelope> resets =
      tunnel.ReceivedOf(Kind::kRedfishResetRequest);
  // Two requests and not four: the refused On and ForceOff never reached the agent.
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].message.redfish_reset_request().reset_type(), redfish::v1::RT_ForceOn);
  EXPECT_EQ(static_cast<int>(resets[1].message.redfish_reset_request().reset_type()), 99);
  // This device has no OEM data, and the field is then left unset instead of being sent as an
  // empty value.
  EXPECT_FALSE(resets[1].message.redfish_reset_request().has_oem_json());

  struct Case {
    std::string name;
    Answer answer;
    absl::StatusCode code;
    std::string message;
    bool warned;
  };
  // Code 9 is FAILED_PRECONDITION and reaches the caller along with a warning. Code 1 is
  // CANCELLED, which a node that is going down may well produce, so it counts as a completed reset
  // and logs no warning.
  const Case cases[] = {
      {"FailedPrecondition", Answer::Error(9, "not now"), absl::StatusCode::kFailedPrecondition,
       "not now", true},
      {"Canceled", Answer::Error(1, "powering down"), absl::StatusCode::kOk, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel.SetAnswer(Kind::kRedfishResetRequest, c.answer);
    const std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
    const absl::Status status = Reset(device.id, redfish::v1::RT_PowerCycle);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_EQ(log->Contains("level=warning msg=\"Failed sending reset request\""), c.warned)
        << absl::StrJoin(log->Lines(), "\n");
  }

  // An agent that goes quiet (the node went down) has done the reset.
  tunnel.SetAnswer(Kind::kRedfishResetRequest, Answer::Silence());
  // The same silence that fails an I2C call gives OK here, but not before the heartbeat period has
  // run out, so the caller waits about 2 s.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_TRUE(Reset(device.id, redfish::v1::RT_GracefulRestart).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kHeartbeat - std::chrono::milliseconds(100));
}

TEST_F(AgentRequestsTest, ADirectResetOfADeviceWithoutAgentIsRefusedWithoutTraffic) {
  const model::Device agentless =
      PutDevice("no agent", [](model::Device& d) { d.agent_id.clear(); });
  const std::string team = f_.NewTeam(alice_.id, {bob_.id});
  const model::Device teams = PutDevice("team's", [&team](model::Device& d) {
    d.owner_user_id.clear();
    d.owner_team_id = team;
  });
  ChannelRecorder nobodys_outbox(f_.redis(), agentgrpcserver::TunnelOutboxChannel(""));
  ChannelRecorder teams_outbox(f_.redis(), agentgrpcserver::TunnelOutboxChannel(teams.agent_id));

  // Unlike the I2C calls, which report a missing agent as UNKNOWN with the no-response text, a
  // reset names the cause and returns UNAVAILABLE.
  const absl::Status status = Reset(agentless.id, redfish::v1::RT_ForceRestart);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_EQ(status.message(), "This system has no agent");
  const absl::Status refused = Reset(teams.id, redfish::v1::RT_ForceRestart, bob_.id);
  EXPECT_EQ(refused.code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.message(), "No permission to access this record");
  const absl::Status unknown = Reset("no-such-device", redfish::v1::RT_ForceRestart);
  EXPECT_EQ(unknown.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(unknown.message(), "No such system");

  // A published request would have reached the subscriptions before this one's.
  const model::Device probe = PutDevice("probe");
  ChannelRecorder probe_outbox(f_.redis(), agentgrpcserver::TunnelOutboxChannel(probe.agent_id));
  // Nobody holds a tunnel for the probe. The request is published, no answer comes, and the reset
  // counts as done once the heartbeat period is over.
  EXPECT_TRUE(Reset(probe.id, redfish::v1::RT_ForceRestart).ok());
  ASSERT_TRUE(probe_outbox.WaitFor(1, kWait));
  EXPECT_THAT(nobodys_outbox.Payloads(), IsEmpty());
  EXPECT_THAT(teams_outbox.Payloads(), IsEmpty());
}

TEST_F(AgentRequestsTest, PowerOffAndOnGoToTheFirstOnlineNeighbourWithTheTargetsOemData) {
  // A is the target; B has an agent that is not online; C and D are online.
  const std::vector<model::Device> blade = PutBlade({"a", "b", "c", "d"});
  const model::Device& a = blade[0];
  TunnelScript done;
  done.answers[Kind::kRedfishResetRequest] = Answer::Reply(ResetDone());
  SimulatedTunnel& c = Connect(blade[2], done);
  SimulatedTunnel& d = Connect(blade[3], done);
  // The heartbeat marks agents online some time after the tunnel opens. Without these waits C
  // could still count as offline, and the reset would pass it over and go to D.
  WaitOnline(blade[2].agent_id);
  WaitOnline(blade[3].agent_id);
  ChannelRecorder b_outbox(f_.redis(), agentgrpcserver::TunnelOutboxChannel(blade[1].agent_id));

  ASSERT_TRUE(Reset(a.id, redfish::v1::RT_ForceOff).ok());
  const std::vector<testing::agentsim::ReceivedEnvelope> asked =
      c.ReceivedOf(Kind::kRedfishResetRequest);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message.redfish_reset_request().reset_type(), redfish::v1::RT_ForceOff);
  // The neighbour gets the target's whole OEM map, including the unrelated key, and not just the
  // vendor section with the station.
  EXPECT_EQ(asked[0].message.redfish_reset_request().oem_json(),
            R"({"bitscope.com":{"station":3},"other":"x"})");
  // The walk stops at the first neighbour that succeeds, so D hears nothing. B is skipped without
  // a request being published to it.
  EXPECT_THAT(d.ReceivedOf(Kind::kRedfishResetRequest), IsEmpty());
  EXPECT_THAT(b_outbox.Payloads(), IsEmpty());

  // C fails, D succeeds: done, with one warning naming C and A.
  c.SetAnswer(Kind::kRedfishResetRequest, Answer::Error(13, "relay stuck"));
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  ASSERT_TRUE(Reset(a.id, redfish::v1::RT_On).ok());
  // This is D's first request, since the ForceOff above ended with C.
  EXPECT_EQ(d.ReceivedOf(Kind::kRedfishResetRequest).size(), 1u);
  const std::string warning =
      absl::StrCat("level=warning msg=\"Device ", blade[2].id,
                   " failed to handle power request on behalf of device ", a.id, "\"");
  // Counting the lines shows that C's failure is reported once and that skipping the offline B
  // does not log the same warning.
  int warnings = 0;
  for (const std::string& line : log->Lines()) {
    if (line.find("failed to handle power request") != std::string::npos) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(log->Contains(warning)) << absl::StrJoin(log->Lines(), "\n");
  EXPECT_EQ(
      d.ReceivedOf(Kind::kRedfishResetRequest)[0].message.redfish_reset_request().reset_type(),
      redfish::v1::RT_On);

  // Both fail: the last one's error.
  d.SetAnswer(Kind::kRedfishResetRequest, Answer::Error(9, "no power rail"));
  // C still answers with code 13, so both neighbours fail in turn. The caller gets D's code 9 and
  // message, not C's INTERNAL.
  const absl::Status both = Reset(a.id, redfish::v1::RT_On);
  EXPECT_EQ(both.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(both.message(), "no power rail");
}

TEST_F(AgentRequestsTest, AMissingNeighbourEndsTheWalkBeforeALaterOnlineOne) {
  const std::vector<model::Device> blade = PutBlade({"a", "gone", "c"});
  TunnelScript done;
  done.answers[Kind::kRedfishResetRequest] = Answer::Reply(ResetDone());
  SimulatedTunnel& c = Connect(blade[2], done);
  // C has to be online for the final check to mean anything; an offline C would be skipped whether
  // or not the walk had ended early.
  WaitOnline(blade[2].agent_id);
  // The target's lookup is the first; the neighbour "gone" is the second.
  f_.counting().devices->FailCall("FindByID", 2, dao::ErrNotFound());
  const absl::Status status = Reset(blade[0].id, redfish::v1::RT_ForceOff);
  // The failed neighbour lookup comes back as INTERNAL and not as NOT_FOUND, which is the code a
  // caller gets when the target itself does not exist.
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "not found");
  EXPECT_THAT(c.ReceivedOf(Kind::kRedfishResetRequest), IsEmpty());
}

TEST_F(AgentRequestsTest, PowerOffAndOnNeedAStationAndAnotherNode) {
  struct Case {
    std::string name;
    std::vector<std::string> names;
    std::optional<model::FreeFormMap> oem;
    std::string message;
  };
  const std::string no_station =
      "This system cannot have its power managed because it has no known station identifier on a "
      "control plane";
  // The first four cases lack a usable station: no data, no vendor section, a string in place of
  // the object, and an object without the key. The last two use the default station 3 and fail
  // later, because there is no other node or because b has no tunnel and so is not online.
  const Case cases[] = {
      {"no OEM data", {"a", "b"}, model::FreeFormMap(), no_station},
      {"no vendor section", {"a", "b"}, model::FreeFormMap{{"other", "x"}}, no_station},
      {"a vendor section that is no object",
       {"a", "b"},
       model::FreeFormMap{{bitscope::kBladeVendorOemKey, "station"}},
       no_station},
      {"no station in the vendor section",
       {"a", "b"},
       model::FreeFormMap{{bitscope::kBladeVendorOemKey, nlohmann::json{{"uuids", {"n1"}}}}},
       no_station},
      {"the chassis lists only the target",
       {"a"},
       std::nullopt,
       "No neighboring node on a control plane was available to perform this request"},
      {"no neighbour online",
       {"a", "b"},
       std::nullopt,
       "No neighboring node on a control plane was available to perform this request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new chassis for each case, so that its device list holds this case's names and no
    // neighbours from an earlier round.
    const std::vector<model::Device> blade = PutBlade(c.names, c.oem);
    const absl::Status status = Reset(blade[0].id, redfish::v1::RT_On);
    EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
    // All the cases share one status code, so the message is what shows which condition stopped
    // the request.
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST_F(AgentRequestsTest, TheLedChangeAnswersAfterItsConfigurationReachedTheAgent) {
  // The stored state starts as Off, so finding Lit afterwards proves that the call changed it.
  const model::Device device = PutDevice("lit", [](model::Device& d) { d.ident_scheme = "Off"; });
  SimulatedTunnel& tunnel = Connect(device);
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  user::v1::RedfishSetSystemIndicatorLEDRequest led;
  led.set_id(device.id);
  led.set_indicator_led(redfish::v1::ILED_Lit);
  ASSERT_TRUE(f_.service().RedfishSetSystemIndicatorLED(ctx, led).ok());

  // No wait for the queue: the answer came after the reconfiguration.
  const model::Device stored = *f_.stores().devices_dao->FindByID(device.id);
  EXPECT_EQ(stored.ident_scheme, "Lit");
  EXPECT_EQ(stored.updated_by_user_id, alice_.id);
  // Fatal, because the next line looks up the configuration by this id and dereferences the
  // result.
  ASSERT_FALSE(stored.config_id.empty());
  EXPECT_EQ(f_.stores().configs_dao->FindByID(stored.config_id)->indicator_led, "Lit");
  // The database is up to date when the call returns, but the event still has to travel through
  // the tunnel, so it needs a wait. It must name the configuration that the device record now
  // points to.
  const std::optional<testing::agentsim::ReceivedEnvelope> changed =
      tunnel.WaitForReceived(Kind::kConfigChangedEvent, kWait);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->message.config_changed_event().config_id(), stored.config_id);
}

// The fixture is process A; a vornal-api binary on the same database and Redis is process B,
// which holds the agent's tunnel: the requests made on A reach the agent across Redis.
TEST_F(AgentRequestsTest, RequestsMadeOnOneProcessReachAnAgentWhoseTunnelAnotherHolds) {
  // B gets the same heartbeat of 2 s that kHeartbeat gives for the fixture, and the fixture's
  // database, so it can find the device stored through A.
  app::ApiProcess b({"--device-online-heartbeat-secs", "2"}, {{"MONGO_URL", f_.mongo_url()}});
  ASSERT_TRUE(b.WaitUntilStarted()) << b.Stderr();
  const model::Device device = PutDevice("elsewhere");
  agent::v1::TunnelAgentToServer busses;
  busses.mutable_i2c_find_busses_response()->add_adapters()->set_name("i2c-7");
  TunnelScript script;
  script.answers[Kind::kI2CFindBussesRequest] = Answer::Reply(busses);
  script.answers[Kind::kRedfishResetRequest] = Answer::Reply(ResetDone());
  // Only the address differs from the other tests. Connect still checks for the outbox subscriber
  // on the fixture's Redis, so it succeeds only if B subscribes there.
  SimulatedTunnel& tunnel =
      Connect(device, script, "127.0.0.1:" + std::to_string(b.ListeningPort()));

  const absl::StatusOr<user::v1::I2cFindBussesResponse> found = FindBusses(device.id, alice_.id);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->adapters_size(), 1);
  EXPECT_EQ(found->adapters(0).name(), "i2c-7");

  // Replaces the successful reply from the script, to show that an agent's error also keeps its
  // code and message on the way from B back to A.
  tunnel.SetAnswer(Kind::kRedfishResetRequest, Answer::Error(9, "busy"));
  const absl::Status refused = Reset(device.id, redfish::v1::RT_ForceRestart);
  EXPECT_EQ(refused.code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.message(), "busy");
  const std::vector<testing::agentsim::ReceivedEnvelope> resets =
      tunnel.ReceivedOf(Kind::kRedfishResetRequest);
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0].message.redfish_reset_request().reset_type(), redfish::v1::RT_ForceRestart);
}

}  // namespace
}  // namespace vornal::usergrpcservertest
