// The tunnel of vornal-api binaries, driven by simulated agents, and requests to those agents
// from this test process, a process that holds no tunnel: everything crosses Redis.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/agentgrpcserver/tunnel_ids.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/grpc/message_nesting.h"
#include "internal/grpc/testing/nested_messages.h"
#include "pkg/httpclient/client.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/fixtures/servers.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;
using vornal::testing::agentsim::Answer;
using vornal::testing::agentsim::ReceivedEnvelope;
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

  // `redis_url`: the binary's Redis (empty: the shared one).
  std::unique_ptr<app::ApiProcess> StartBinary(const std::string& redis_url = "") {
    std::map<std::string, std::string> env{{"MONGO_URL", f_.mongo_url}};
    if (!redis_url.empty()) env["REDIS_URL"] = redis_url;
    auto api = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--device-online-heartbeat-secs", "2", "--trace"}, env);
    EXPECT_TRUE(api->WaitUntilStarted()) << api->Stderr();
    return api;
  }
  static std::string AddressOf(app::ApiProcess& api) {
    return "127.0.0.1:" + std::to_string(api.ListeningPort());
  }

  std::string NewKey(const std::string& user) { return f_.NewApiKey(user); }

  // A device of alice's with a fresh agent id.
  model::Device NewAgentDevice() { return f_.NewDevice(alice_, {}, mongo::NewRecordID()); }

  // Opens `agent`'s tunnel, announces `agent_id` and waits for the two Redfish requests and
  // for the outbox subscription.
  std::unique_ptr<SimulatedTunnel> Announced(SimulatedAgent& agent, const std::string& agent_id,
                                             TunnelScript script = {}) {
    std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel(std::move(script));
    tunnel->Announce(agent_id);
    EXPECT_TRUE(tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, kWait));
    EXPECT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, agent_id));
    return tunnel;
  }

  // Publishes `json` on the agent's outbox as any process may.
  void Publish(const std::string& agent_id, const std::string& json) {
    ASSERT_TRUE(f_.redis->Publish(TunnelOutboxChannel(agent_id), json).ok());
  }
  void Publish(const std::string& agent_id, const agent::v1::TunnelServerToAgent& message) {
    Publish(agent_id, *agent::v1::TunnelEnvelopeToJson(message));
  }
  // The reply stored at the key (not a waiter's mark).
  std::optional<std::string> ReplyKey(const std::string& agent_id, std::uint64_t id) {
    std::optional<std::string> stored = f_.redis->Get(TunnelReplyKey(agent_id, id)).value();
    if (stored == kTunnelReplyAwaited) return std::nullopt;
    return stored;
  }
  // Marks the reply key of `id` awaited, as a caller of any process does before its request.
  void Await(const std::string& agent_id, std::uint64_t id) {
    ASSERT_TRUE(testing::AwaitReply(*f_.redis, agent_id, id));
  }
  std::int64_t TtlOf(const std::string& key) {
    return f_.redis->Do({"TTL", key}).value().integer();
  }
  bool Online(const std::string& agent_id) { return f_.Online(agent_id); }
  // Waits until `agent_id` is online (or offline); false on time-out.
  bool WaitOnline(const std::string& agent_id, bool online, absl::Duration timeout) {
    const absl::Time deadline = absl::Now() + timeout;
    while (Online(agent_id) != online) {
      if (absl::Now() >= deadline) return false;
      absl::SleepFor(absl::Milliseconds(50));
    }
    return true;
  }
  // A stderr line of `api` holding every one of `parts`.
  static bool HasLine(const app::ApiProcess& api, const std::vector<std::string>& parts) {
    for (const std::string& line : api.Lines()) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  ServiceFixture f_;
  std::string alice_, alice_key_;
};

agent::v1::TunnelServerToAgent Reset() {
  agent::v1::TunnelServerToAgent request;
  request.mutable_redfish_reset_request();
  return request;
}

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
  // Well under H (2 s), the wait for an agent that does not answer.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(1500));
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

TEST_F(TunnelBinaryTest, PingsRepliesAndTheOnlineMark) {
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const model::Device device = NewAgentDevice();
  const model::Device silent = NewAgentDevice();
  SimulatedAgent agent(AddressOf(*api), alice_key_);
  SimulatedAgent anonymous(AddressOf(*api), alice_key_);

  // Never announced: pinged, never online, nothing from any outbox, no reply key.
  std::unique_ptr<SimulatedTunnel> unannounced = anonymous.OpenTunnel();
  const auto opening = std::chrono::steady_clock::now();
  std::unique_ptr<SimulatedTunnel> tunnel = Announced(agent, device.agent_id);
  // The server opened the stream between `opening` and its first request.
  const auto opened_by = tunnel->ReceivedOf(Kind::kGetRedfishComputerSystemRequest).at(0).arrived;
  // Online from the announcement, at the latest from the first tick after it (P, and time for
  // a late tick).
  const auto online_by = opened_by + std::chrono::milliseconds(1800);
  EXPECT_TRUE(WaitOnline(device.agent_id, true,
                         absl::FromChrono(online_by - std::chrono::steady_clock::now())))
      << "online within P";
  Publish(silent.agent_id, Reset());
  ASSERT_TRUE(tunnel->WaitForCount(Kind::kNoopRequest, 4, kWait));
  ASSERT_TRUE(unannounced->WaitForCount(Kind::kNoopRequest, 3, kWait));
  EXPECT_TRUE(Online(device.agent_id)) << "for as long as the tunnel lives";
  EXPECT_FALSE(Online(silent.agent_id));

  const std::vector<ReceivedEnvelope> pings = tunnel->ReceivedOf(Kind::kNoopRequest);
  // The first tick comes P after the stream opened, not at once nor a period later. The upper
  // bounds leave a loaded machine time for a late tick without letting 2 P pass.
  EXPECT_GT(pings[0].arrived - opening, std::chrono::milliseconds(900));
  EXPECT_LT(pings[0].arrived - opened_by, std::chrono::milliseconds(1800));
  std::set<std::uint64_t> ids;
  for (size_t i = 0; i < pings.size(); ++i) {
    SCOPED_TRACE(i);
    ids.insert(pings[i].message.id());
    if (i > 0) {
      const auto interval = pings[i].arrived - pings[i - 1].arrived;
      EXPECT_GT(interval, std::chrono::milliseconds(600));
      EXPECT_LT(interval, std::chrono::milliseconds(1600));
    }
    // The tunnel's own requests: nobody waits at a key for their answers.
    EXPECT_FALSE(ReplyKey(device.agent_id, pings[i].message.id()).has_value());
  }
  EXPECT_EQ(ids.size(), pings.size()) << "distinct ids";

  for (const ReceivedEnvelope& ping : unannounced->Received()) {
    SCOPED_TRACE(ping.message.ShortDebugString());
    EXPECT_TRUE(ping.message.has_noop_request()) << "nothing but pings";
    EXPECT_FALSE(ReplyKey("", ping.message.id()).has_value());
  }

  // Cancelled: no warning. Half-closed: a warning and Unknown "EOF". Offline by H + 1 s at most.
  tunnel->Cancel();
  ASSERT_TRUE(tunnel->WaitForDone(kWait).has_value());
  const auto ended = std::chrono::steady_clock::now();
  // The end withdraws the mark (without the withdrawal it would last 2 H from the last
  // renewal); the bound leaves a loaded machine time.
  EXPECT_TRUE(WaitOnline(device.agent_id, false, kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(4));

  SimulatedAgent second(AddressOf(*api), alice_key_);
  std::unique_ptr<SimulatedTunnel> closing = Announced(second, silent.agent_id);
  closing->HalfClose();
  const std::optional<::grpc::Status> eof = closing->WaitForDone(kWait);
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(eof->error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(eof->error_message(), "EOF");
  ASSERT_TRUE(api->WaitForLine("Failed reading from agent tunnel stream").has_value());
  EXPECT_TRUE(HasLine(*api, {"Failed reading from agent tunnel stream", silent.agent_id}));
  EXPECT_FALSE(HasLine(*api, {"Failed reading from agent tunnel stream", device.agent_id}));
}

TEST_F(TunnelBinaryTest, TheAnnouncement) {
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const std::string bob = f_.NewUser("bob");
  const model::Device device = NewAgentDevice();
  const model::Device failing = NewAgentDevice();
  const model::Device other = NewAgentDevice();
  const model::Device bobs = f_.NewDevice(bob, {}, mongo::NewRecordID());
  SimulatedAgent agent(AddressOf(*api), alice_key_);

  // Reports stored as Redfish records and copied onto the device; each request once, in order.
  TunnelScript script;
  script.computer_system.set_host_name("node-7");
  script.computer_system.set_serial_number("SN-7");
  script.computer_system.set_manufacturer("Acme");
  script.ethernet_interfaces.emplace_back().set_mac_address("f0:00:00:00:07:01");
  std::unique_ptr<SimulatedTunnel> tunnel = Announced(agent, device.agent_id, script);
  ASSERT_TRUE(tunnel->WaitForCount(Kind::kNoopRequest, 2, kWait));
  const std::vector<ReceivedEnvelope> received = tunnel->Received();
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].message.message_type_case(), Kind::kGetRedfishComputerSystemRequest);
  EXPECT_EQ(received[1].message.message_type_case(), Kind::kGetRedfishEthernetInterfacesRequest);
  EXPECT_EQ(tunnel->ReceivedOf(Kind::kGetRedfishComputerSystemRequest).size(), 1u);
  EXPECT_EQ(tunnel->ReceivedOf(Kind::kGetRedfishEthernetInterfacesRequest).size(), 1u);
  const model::Device stored = f_.Stored(device.id);
  EXPECT_EQ(stored.serial_number, "SN-7");
  EXPECT_EQ(stored.manufacturer, "Acme");
  EXPECT_TRUE(f_.redfish_computer_systems->FindByID(device.id).ok());
  EXPECT_TRUE(f_.redfish_ethernet_interfaces->FindByID(device.id).ok());

  // An error answer is stored nowhere; silence; the stream goes on.
  TunnelScript refusing;
  refusing.answers[Kind::kGetRedfishComputerSystemRequest] = Answer::Error(13, "no BMC");
  refusing.answers[Kind::kGetRedfishEthernetInterfacesRequest] = Answer::Silence();
  SimulatedAgent agent2(AddressOf(*api), alice_key_);
  std::unique_ptr<SimulatedTunnel> refused = Announced(agent2, failing.agent_id, refusing);
  const std::uint64_t asked =
      refused->ReceivedOf(Kind::kGetRedfishComputerSystemRequest).at(0).message.id();
  ASSERT_TRUE(refused->WaitForCount(Kind::kNoopRequest, 2, kWait)) << "pings go on";
  // The answer to the tunnel's own request: no caller waits for it at a key.
  EXPECT_FALSE(f_.redis->Get(TunnelReplyKey(failing.agent_id, asked)).value().has_value());
  EXPECT_FALSE(f_.redfish_computer_systems->FindByID(failing.id).ok());
  EXPECT_FALSE(refused->WaitForDone(absl::ZeroDuration()).has_value());

  // Refusals: nothing sent, nothing subscribed.
  struct Refusal {
    const char* name;
    std::string agent_id;
    ::grpc::StatusCode code;
    const char* message;
  };
  const Refusal refusals[] = {
      {"another tenant's agent", bobs.agent_id, ::grpc::StatusCode::PERMISSION_DENIED,
       "No permission to access this record"},
      {"an empty agent id", "", ::grpc::StatusCode::INVALID_ARGUMENT, "An agent id is required"},
      {"no device answers the report", "nodevice" + mongo::NewRecordID(),
       ::grpc::StatusCode::UNKNOWN, "not found"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    SimulatedAgent intruder(AddressOf(*api), alice_key_);
    // Other test programs may share the Redis (and the empty id's channel): what counts is
    // that this tunnel added no subscriber.
    const std::int64_t subscribers = testing::OutboxSubscribers(*f_.redis, r.agent_id);
    std::unique_ptr<SimulatedTunnel> t = intruder.OpenTunnel();
    t->Announce(r.agent_id);
    const std::optional<::grpc::Status> done = t->WaitForDone(kWait);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->error_code(), r.code);
    EXPECT_EQ(done->error_message(), r.message);
    if (r.code != ::grpc::StatusCode::UNKNOWN) {
      EXPECT_TRUE(t->Received().empty());
      EXPECT_EQ(testing::OutboxSubscribers(*f_.redis, r.agent_id), subscribers);
    }
  }

  // Announced again: another agent replaces the outbox, the same agent keeps it.
  tunnel->Announce(other.agent_id);
  ASSERT_TRUE(tunnel->WaitForCount(Kind::kGetRedfishEthernetInterfacesRequest, 2, kWait));
  ASSERT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, other.agent_id));
  EXPECT_EQ(testing::OutboxSubscribers(*f_.redis, device.agent_id), 0);
  tunnel->Announce(other.agent_id);
  ASSERT_TRUE(tunnel->WaitForCount(Kind::kGetRedfishEthernetInterfacesRequest, 3, kWait));
  EXPECT_EQ(testing::OutboxSubscribers(*f_.redis, other.agent_id), 1);
  agent::v1::TunnelServerToAgent to_first = Reset();
  to_first.set_id(71);
  Publish(device.agent_id, to_first);
  agent::v1::TunnelServerToAgent to_second = Reset();
  to_second.set_id(72);
  Publish(other.agent_id, to_second);
  ASSERT_TRUE(tunnel->WaitForReceived(Kind::kRedfishResetRequest, kWait).has_value());
  ASSERT_TRUE(tunnel->WaitForCount(Kind::kNoopRequest, 4, kWait));
  const std::vector<ReceivedEnvelope> resets = tunnel->ReceivedOf(Kind::kRedfishResetRequest);
  ASSERT_EQ(resets.size(), 1u) << "once, from the second outbox only";
  EXPECT_EQ(resets[0].message.id(), 72u);
}

TEST_F(TunnelBinaryTest, AgentPayloadsAndTheOutbox) {
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const model::Device device = NewAgentDevice();
  SimulatedAgent agent(AddressOf(*api), alice_key_);
  std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel();

  // A reply before the announcement is dropped.
  agent::v1::TunnelAgentToServer early;
  early.set_id(900);
  early.set_response_to_id(901);
  early.mutable_noop_response();
  tunnel->SendRaw(early);
  tunnel->Announce(device.agent_id);
  ASSERT_TRUE(tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, kWait));
  ASSERT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, device.agent_id));
  EXPECT_FALSE(ReplyKey("", 901).has_value());

  // The agent's own ping is answered.
  agent::v1::TunnelAgentToServer ping;
  ping.mutable_noop_request();
  const std::uint64_t ping_id = tunnel->Send(ping);
  const std::optional<ReceivedEnvelope> pong = tunnel->WaitForReceived(Kind::kNoopResponse, kWait);
  ASSERT_TRUE(pong.has_value());
  EXPECT_EQ(pong->message.response_to_id(), ping_id);

  // Replies of every kind are stored at the keys that callers wait at, for H, and the stream
  // goes on; a reply nobody waits for is not stored.
  struct Reply {
    const char* name;
    std::function<void(agent::v1::TunnelAgentToServer&)> fill;
  };
  const Reply replies[] = {
      {"lambda", [](auto& m) { m.mutable_run_lambda_response(); }},
      {"busses", [](auto& m) { m.mutable_i2c_find_busses_response(); }},
      {"components", [](auto& m) { m.mutable_i2c_find_components_response(); }},
      {"reset", [](auto& m) { m.mutable_redfish_reset_response(); }},
      {"metrics", [](auto& m) { m.mutable_collect_metrics_response(); }},
  };
  // Sent first: relayed before the others are stored.
  agent::v1::TunnelAgentToServer unawaited;
  unawaited.mutable_redfish_reset_response();
  unawaited.set_response_to_id(5000);
  tunnel->Send(unawaited);
  std::uint64_t answered = 5000;
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.name);
    agent::v1::TunnelAgentToServer reply;
    r.fill(reply);
    reply.set_response_to_id(++answered);
    Await(device.agent_id, answered);
    tunnel->Send(reply);
  }
  // A message published by any process is forwarded as it was published.
  agent::v1::TunnelServerToAgent forwarded = Reset();
  forwarded.set_id(123456789012345);
  forwarded.set_response_to_id(42);
  Publish(device.agent_id, forwarded);
  const std::optional<ReceivedEnvelope> got =
      tunnel->WaitForReceived(Kind::kRedfishResetRequest, kWait);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message.id(), 123456789012345u);
  EXPECT_EQ(got->message.response_to_id(), 42u);
  // The replies are relayed by the tunnel's receive loop, apart from the outbox's path.
  const absl::Time relayed_by = absl::Now() + kWait;
  for (std::uint64_t id = 5001; id <= answered; ++id) {
    SCOPED_TRACE(id);
    while (!ReplyKey(device.agent_id, id).has_value() && absl::Now() < relayed_by) {
      absl::SleepFor(absl::Milliseconds(20));
    }
    EXPECT_TRUE(ReplyKey(device.agent_id, id).has_value());
    const std::int64_t ttl = TtlOf(TunnelReplyKey(device.agent_id, id));
    EXPECT_GE(ttl, 0);
    EXPECT_LE(ttl, 2);
  }
  EXPECT_FALSE(f_.redis->Get(TunnelReplyKey(device.agent_id, 5000)).value().has_value())
      << "stored with nobody waiting";

  // Garbage on the outbox ends the stream with OK after the next message, with an error line.
  Publish(device.agent_id, R"({"id":"1","noSuchField":{}})");
  EXPECT_TRUE(
      api->WaitForLine("Failed decoding protobuf message from Redis subscription").has_value());
  const std::optional<::grpc::Status> ended = tunnel->WaitForDone(kWait);
  ASSERT_TRUE(ended.has_value()) << "after the answer to the next ping";
  EXPECT_TRUE(ended->ok()) << ended->error_message();
  EXPECT_TRUE(
      api->WaitForLine("Failed decoding protobuf message from Redis subscription").has_value());

  // No payload: Unknown, after the relay.
  std::unique_ptr<SimulatedTunnel> bare = Announced(agent, device.agent_id);
  agent::v1::TunnelAgentToServer empty;
  empty.set_response_to_id(777);
  Await(device.agent_id, 777);
  bare->Send(empty);
  const std::optional<::grpc::Status> unsupported = bare->WaitForDone(kWait);
  ASSERT_TRUE(unsupported.has_value());
  EXPECT_EQ(unsupported->error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(unsupported->error_message(), "Unsupported message type for tunnel stream");
  EXPECT_TRUE(ReplyKey(device.agent_id, 777).has_value());
}

// An error reply whose details nest Any in Any: printing it to JSON for Redis would recurse once
// a level, and 350 levels were enough to overrun a stream's stack and end the process.
TEST_F(TunnelBinaryTest, AReplyNestedPastTheBoundEndsItsTunnelAndNothingElse) {
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const model::Device device = NewAgentDevice();
  SimulatedAgent agent(AddressOf(*api), alice_key_);
  auto reply_nesting = [](std::uint64_t answers, int anys) {
    agent::v1::TunnelAgentToServer reply;
    reply.set_response_to_id(answers);
    reply.mutable_error()->set_code(2);
    EXPECT_TRUE(
        reply.mutable_error()->add_details()->ParseFromString(grpc::nested::NestedAny(anys)));
    return reply;
  };

  // The deepest that the bound takes (the reply, its error, then the detail's levels) is
  // relayed whole.
  {
    std::unique_ptr<SimulatedTunnel> tunnel = Announced(agent, device.agent_id);
    const agent::v1::TunnelAgentToServer deepest =
        reply_nesting(6001, grpc::kMaxMessageNesting - 2);
    Await(device.agent_id, 6001);
    tunnel->Send(deepest);
    const absl::Time by = absl::Now() + kWait;
    while (!ReplyKey(device.agent_id, 6001).has_value() && absl::Now() < by) {
      absl::SleepFor(absl::Milliseconds(20));
    }
    const std::optional<std::string> stored = ReplyKey(device.agent_id, 6001);
    ASSERT_TRUE(stored.has_value());
    const absl::StatusOr<agent::v1::TunnelAgentToServer> back =
        agent::v1::TunnelAgentToServerFromJson(*stored);
    ASSERT_TRUE(back.ok()) << back.status();
    EXPECT_EQ(back->error().SerializeAsString(), deepest.error().SerializeAsString());
  }

  for (const int anys : {grpc::kMaxMessageNesting - 1, 600, 50000}) {
    SCOPED_TRACE(anys);
    std::unique_ptr<SimulatedTunnel> tunnel = Announced(agent, device.agent_id);
    const std::uint64_t answers = 7000 + anys;
    Await(device.agent_id, answers);
    tunnel->Send(reply_nesting(answers, anys));
    const std::optional<::grpc::Status> ended = tunnel->WaitForDone(kWait);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->error_code(), ::grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(ended->error_message(), "grpc: message nested deeper than 64 levels");
    EXPECT_FALSE(ReplyKey(device.agent_id, answers).has_value()) << "nothing stored";
    const std::optional<std::string> warned =
        api->WaitForLine("Failed marshalling agent response to JSON");
    ASSERT_TRUE(warned.has_value());
    EXPECT_THAT(*warned, ::testing::HasSubstr("nested deeper than 64 levels"));

    // The process serves on: an agent call, the REST API, and a new tunnel for the agent.
    EXPECT_TRUE(agent.Noop().status.ok());
    httpclient::Request health;
    health.url = *httpclient::Url::Parse("http://" + AddressOf(*api) + "/v1/health");
    const absl::StatusOr<httpclient::Response> answer = httpclient::Client().Do(health);
    ASSERT_TRUE(answer.ok()) << answer.status();
    EXPECT_EQ(answer->status_code, 200);
  }
  std::unique_ptr<SimulatedTunnel> again = Announced(agent, device.agent_id);
  agent::v1::TunnelAgentToServer ping;
  ping.mutable_noop_request();
  again->Send(ping);
  EXPECT_TRUE(again->WaitForReceived(Kind::kNoopResponse, kWait).has_value());
}

TEST_F(TunnelBinaryTest, TheOutboxSurvivesALostSubscriberConnection) {
  const std::unique_ptr<redis::testing::TestRedisServer> own_redis =
      redis::testing::TestRedisServer::Start({});
  ASSERT_NE(own_redis, nullptr);
  const std::string url = "redis://127.0.0.1:" + std::to_string(own_redis->port());
  std::unique_ptr<app::ApiProcess> api = StartBinary(url);
  std::unique_ptr<redis::Client> redis = redis::testing::MakeClient(url);
  const model::Device device = NewAgentDevice();
  SimulatedAgent agent(AddressOf(*api), alice_key_);
  std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel();
  tunnel->Announce(device.agent_id);
  ASSERT_TRUE(testing::WaitForOutboxSubscribers(*redis, device.agent_id));

  ASSERT_TRUE(redis->Do({"CLIENT", "KILL", "TYPE", "pubsub"}).ok());
  ASSERT_TRUE(testing::WaitForOutboxSubscribers(*redis, device.agent_id)) << "subscribed again";
  agent::v1::TunnelServerToAgent message = Reset();
  message.set_id(5);
  ASSERT_TRUE(
      redis
          ->Publish(TunnelOutboxChannel(device.agent_id), *agent::v1::TunnelEnvelopeToJson(message))
          .ok());
  EXPECT_TRUE(tunnel->WaitForReceived(Kind::kRedfishResetRequest, kWait).has_value());
  EXPECT_FALSE(tunnel->WaitForDone(absl::ZeroDuration()).has_value()) << "the tunnel stays";
}

TEST_F(TunnelBinaryTest, AcrossProcesses) {
  std::unique_ptr<app::ApiProcess> a = StartBinary();
  std::unique_ptr<app::ApiProcess> b = StartBinary();
  const model::Device on_a = NewAgentDevice();
  const model::Device on_b = NewAgentDevice();
  SimulatedAgent agent_a(AddressOf(*a), alice_key_);
  SimulatedAgent agent_b(AddressOf(*b), alice_key_);
  std::unique_ptr<SimulatedTunnel> tunnel_a = Announced(agent_a, on_a.agent_id);
  std::unique_ptr<SimulatedTunnel> tunnel_b = Announced(agent_b, on_b.agent_id);
  ASSERT_TRUE(tunnel_a->WaitForCount(Kind::kNoopRequest, 2, kWait));
  ASSERT_TRUE(tunnel_b->WaitForCount(Kind::kNoopRequest, 2, kWait));

  // Each process numbers from 1 below a prefix of its own.
  const auto high = [](std::uint64_t id) { return id >> TunnelIds::kCounterBits; };
  const auto low = [](std::uint64_t id) { return id & TunnelIds::kCounterMask; };
  for (SimulatedTunnel* tunnel : {tunnel_a.get(), tunnel_b.get()}) {
    const std::vector<ReceivedEnvelope> received = tunnel->Received();
    ASSERT_GE(received.size(), 4u);
    EXPECT_EQ(low(received[0].message.id()), 1u);
    EXPECT_EQ(low(received[1].message.id()), 2u);
    for (size_t i = 1; i < received.size(); ++i) {
      EXPECT_EQ(high(received[i].message.id()), high(received[0].message.id()));
      EXPECT_GT(received[i].message.id(), received[i - 1].message.id());
    }
  }
  EXPECT_NE(high(tunnel_a->Received()[0].message.id()), high(tunnel_b->Received()[0].message.id()));

  // A reconfiguration from this process: the change event through B, the configuration on the
  // stream that A holds.
  std::unique_ptr<vornal::testing::agentsim::ConfigStream> stream =
      agent_a.OpenConfigStream(on_b.agent_id);
  ASSERT_TRUE(stream->WaitForNext(kWait).has_value());
  // The first configuration, made for the stream, was announced too; the change comes after.
  ASSERT_TRUE(tunnel_b->WaitForReceived(Kind::kConfigChangedEvent, kWait).has_value());
  const size_t before = tunnel_b->Received().size();
  model::Device changed = f_.Stored(on_b.id);
  changed.ident_scheme = "Blinking";
  ASSERT_TRUE(f_.cached_devices->UpdateFields(changed, {"identScheme"}).ok());
  const auto reconfigured = std::chrono::steady_clock::now();
  const agentreconfig::ReconfigureResult result = f_.reconfigurer->ReconfigureDeviceByID(on_b.id);
  ASSERT_TRUE(result.status.ok()) << result.status;
  ASSERT_TRUE(result.changed);
  ASSERT_TRUE(result.config.has_value());
  const std::string config_id = result.config->id;
  const std::optional<ReceivedEnvelope> event =
      tunnel_b->WaitForReceived(Kind::kConfigChangedEvent, kWait, before);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*agent::v1::TunnelEnvelopeToJson(event->message),
            R"({"configChangedEvent":{"configId":")" + config_id + R"("}})");
  const std::optional<vornal::testing::agentsim::ReceivedConfig> next = stream->WaitForNext(kWait);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->config.id(), config_id);
  EXPECT_LT(next->arrived - reconfigured, std::chrono::milliseconds(2500));

  // The agent of B moves to A: requests follow it.
  tunnel_b.reset();
  std::unique_ptr<SimulatedTunnel> moved = Announced(agent_a, on_b.agent_id);
  agent::v1::TunnelServerToAgent request = Reset();
  agent::v1::TunnelAgentToServer reply;
  moved->SetAnswer(Kind::kRedfishResetRequest, Answer::Error(0, ""));
  EXPECT_TRUE(f_.service->TunnelSendRecv(on_b.agent_id, request, reply).ok());
  EXPECT_EQ(moved->ReceivedOf(Kind::kRedfishResetRequest).size(), 1u);

  // Nobody holds this agent's tunnel.
  const model::Device absent = NewAgentDevice();
  const auto asked = std::chrono::steady_clock::now();
  const absl::Status none = f_.service->TunnelSendRecv(absent.agent_id, request, reply);
  EXPECT_TRUE(IsNoAgentResponse(none)) << none;
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

}  // namespace
}  // namespace vornal::agentgrpcserver
