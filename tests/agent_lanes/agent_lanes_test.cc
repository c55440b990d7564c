// The lanes that every agent of a process shares, held by one agent id or one user: tunnels
// and configuration streams announcing one agent id, a user's tunnels, the reply relay and the
// online checks. Binaries on the fixture's database and the shared Redis, driven by simulated
// agents; this test process sends the requests through Redis as any other process does.

#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "cmd/api/testing/api_process.h"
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

class AgentLanesTest : public ::testing::Test {
 protected:
  // The tests read Redis's own counters (keys, bytes sent), which other test programs sharing
  // a server would change.
  static void SetUpTestSuite() { ::vornal::redis::testing::UseOwnRedisServer(); }

  // `heartbeat_secs`: H of the binaries and of this process's waits for replies.
  explicit AgentLanesTest(std::uint8_t heartbeat_secs = 2)
      : f_(heartbeat_secs), heartbeat_secs_(heartbeat_secs) {}

  void SetUp() override {
    f_.SeedDefaultSubscription();
    alice_ = f_.NewUser("alice");
    alice_key_ = f_.NewApiKey(alice_);
  }

  std::unique_ptr<app::ApiProcess> StartBinary(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--device-online-heartbeat-secs", std::to_string(heartbeat_secs_)});
    auto api = std::make_unique<app::ApiProcess>(
        args, std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url}});
    EXPECT_TRUE(api->WaitUntilStarted()) << api->Stderr();
    return api;
  }
  static std::string AddressOf(app::ApiProcess& api) {
    return "127.0.0.1:" + std::to_string(api.ListeningPort());
  }
  model::Device NewAgentDevice() { return f_.NewDevice(alice_, {}, mongo::NewRecordID()); }

  // A tunnel that answers resets (by `answer`; empty: at once), announced as `agent_id`, once
  // it got its Redfish requests.
  static std::unique_ptr<SimulatedTunnel> Announced(SimulatedAgent& agent,
                                                    const std::string& agent_id,
                                                    std::optional<Answer> answer = {}) {
    TunnelScript script;
    agent::v1::TunnelAgentToServer reset;
    reset.mutable_redfish_reset_response();
    script.answers[Kind::kRedfishResetRequest] = answer.value_or(Answer::Reply(reset));
    std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel(std::move(script));
    tunnel->Announce(agent_id);
    EXPECT_TRUE(tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, kWait));
    return tunnel;
  }

  // A reset request to `agent_id` from this process, through Redis; how long its answer took.
  absl::StatusOr<absl::Duration> RoundTrip(const std::string& agent_id) {
    agent::v1::TunnelServerToAgent request;
    request.mutable_redfish_reset_request();
    agent::v1::TunnelAgentToServer reply;
    const absl::Time asked = absl::Now();
    if (absl::Status sent = f_.service->TunnelSendRecv(agent_id, request, reply); !sent.ok()) {
      return sent;
    }
    return absl::Now() - asked;
  }

  ServiceFixture f_;
  const std::uint8_t heartbeat_secs_;
  std::string alice_, alice_key_;
};

class ReplyRelayLanesTest : public AgentLanesTest {
 protected:
  ReplyRelayLanesTest() : AgentLanesTest(4) {}
};

// Tunnels announcing one agent id, one after another over a few connections: each newer one
// ends the older one with Aborted, the newest stays and gets the agent's requests, and the
// other agents' requests are answered as ever. A tunnel of the agent on another process ends
// the newest of the first, and a newer configuration stream its older one.
TEST_F(AgentLanesTest, TheNewestTunnelOfAnAgentIdIsTheOneThatStays) {
  constexpr int kTunnels = 200;
  constexpr int kConnections = 4;
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const model::Device cloned = NewAgentDevice();
  std::vector<model::Device> others;
  std::vector<std::unique_ptr<SimulatedAgent>> other_agents;
  std::vector<std::unique_ptr<SimulatedTunnel>> other_tunnels;
  for (int i = 0; i < 3; ++i) {
    others.push_back(NewAgentDevice());
    other_agents.push_back(std::make_unique<SimulatedAgent>(AddressOf(*api), alice_key_));
    other_tunnels.push_back(Announced(*other_agents.back(), others.back().agent_id));
  }
  for (const model::Device& other : others) {
    ASSERT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, other.agent_id));
  }

  std::vector<std::unique_ptr<SimulatedAgent>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<SimulatedAgent>(AddressOf(*api), alice_key_));
  }
  std::vector<std::unique_ptr<SimulatedTunnel>> tunnels;
  for (int i = 0; i < kTunnels; ++i) {
    tunnels.push_back(Announced(*connections[i % kConnections], cloned.agent_id));
  }
  for (const model::Device& other : others) {
    const absl::StatusOr<absl::Duration> took = RoundTrip(other.agent_id);
    ASSERT_TRUE(took.ok()) << took.status();
    EXPECT_LT(*took, absl::Milliseconds(1500)) << "well under H, the wait for a silent agent";
  }
  for (int i = 0; i + 1 < kTunnels; ++i) {
    const std::optional<::grpc::Status> ended = tunnels[i]->WaitForDone(kWait);
    ASSERT_TRUE(ended.has_value()) << "tunnel " << i << " of " << kTunnels << " still open";
    EXPECT_EQ(ended->error_code(), ::grpc::StatusCode::ABORTED) << ended->error_message();
    EXPECT_EQ(ended->error_message(), "Replaced by a newer tunnel of this agent");
  }
  SimulatedTunnel& newest = *tunnels.back();
  EXPECT_FALSE(newest.WaitForDone(absl::Milliseconds(100)).has_value());
  ASSERT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, cloned.agent_id));
  const absl::StatusOr<absl::Duration> reached = RoundTrip(cloned.agent_id);
  ASSERT_TRUE(reached.ok()) << reached.status();
  EXPECT_EQ(newest.ReceivedOf(Kind::kRedfishResetRequest).size(), 1u);
  for (const auto& other : other_tunnels) {
    EXPECT_FALSE(other->WaitForDone(absl::ZeroDuration()).has_value());
  }

  // The agent's tunnel on another process ends the newest one here.
  std::unique_ptr<app::ApiProcess> second = StartBinary();
  SimulatedAgent moved(AddressOf(*second), alice_key_);
  std::unique_ptr<SimulatedTunnel> elsewhere = Announced(moved, cloned.agent_id);
  const std::optional<::grpc::Status> ended = newest.WaitForDone(kWait);
  ASSERT_TRUE(ended.has_value()) << "the tunnel on the first process stays";
  EXPECT_EQ(ended->error_code(), ::grpc::StatusCode::ABORTED) << ended->error_message();
  EXPECT_FALSE(elsewhere->WaitForDone(absl::Milliseconds(500)).has_value());

  // Configuration streams of one agent id: the newer ends the older.
  std::unique_ptr<vornal::testing::agentsim::ConfigStream> first =
      connections[0]->OpenConfigStream(cloned.agent_id);
  ASSERT_TRUE(first->WaitForNext(kWait).has_value());
  std::unique_ptr<vornal::testing::agentsim::ConfigStream> next =
      connections[1]->OpenConfigStream(cloned.agent_id);
  ASSERT_TRUE(next->WaitForNext(kWait).has_value());
  const std::optional<::grpc::Status> first_ended = first->WaitForDone(kWait);
  ASSERT_TRUE(first_ended.has_value()) << "the older configuration stream stays";
  EXPECT_EQ(first_ended->error_code(), ::grpc::StatusCode::ABORTED);
  EXPECT_EQ(first_ended->error_message(), "Replaced by a newer configuration stream of this agent");
  EXPECT_FALSE(next->WaitForDone(absl::Milliseconds(100)).has_value());
}

// A user holds a bounded number of tunnels on a process; another user's tunnel still opens.
TEST_F(AgentLanesTest, AUsersTunnelsPastItsBoundAreRefused) {
  std::unique_ptr<app::ApiProcess> api = StartBinary({"--max-tunnels-per-user", "3"});
  SimulatedAgent alice(AddressOf(*api), alice_key_);
  std::vector<std::unique_ptr<SimulatedTunnel>> held;
  for (int i = 0; i < 3; ++i) held.push_back(Announced(alice, NewAgentDevice().agent_id));
  std::unique_ptr<SimulatedTunnel> over = alice.OpenTunnel();
  const std::optional<::grpc::Status> refused = over->WaitForDone(kWait);
  ASSERT_TRUE(refused.has_value()) << "a fourth tunnel of the user is served";
  EXPECT_EQ(refused->error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);

  const std::string bob = f_.NewUser("bob");
  SimulatedAgent bobs(AddressOf(*api), f_.NewApiKey(bob));
  const model::Device bobs_device = f_.NewDevice(bob, {}, mongo::NewRecordID());
  std::unique_ptr<SimulatedTunnel> other = Announced(bobs, bobs_device.agent_id);
  EXPECT_FALSE(other->WaitForDone(absl::Milliseconds(100)).has_value());
  // A closed tunnel gives its place back.
  held.front()->Cancel();
  ASSERT_TRUE(held.front()->WaitForDone(kWait).has_value());
  const absl::Time by = absl::Now() + kWait;
  std::unique_ptr<SimulatedTunnel> again;
  for (;;) {
    again = alice.OpenTunnel();
    if (!again->WaitForDone(absl::Milliseconds(300)).has_value()) break;
    ASSERT_LT(absl::Now(), by) << "the closed tunnel's place is not given back";
  }
}

// A reply that Redis refuses (a value past its bulk length, on which it ends the connection)
// in one pipeline with other tunnels' replies: only its own tunnel fails; the others' replies
// are stored and their tunnels live on. The replies are made to meet in one pipeline: Redis
// holds writes while they arrive, behind a first one that the relay waits on.
TEST_F(ReplyRelayLanesTest, AReplyRedisRefusesFailsOnlyItsOwnTunnel) {
  constexpr int kVictims = 8;
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  ASSERT_TRUE(f_.redis->Do({"CONFIG", "SET", "proto-max-bulk-len", "1mb"}).ok());
  struct Restore {
    redis::Client& redis;
    ~Restore() { (void)redis.Do({"CONFIG", "SET", "proto-max-bulk-len", "512mb"}); }
  } restore{*f_.redis};

  agent::v1::TunnelAgentToServer reset;
  reset.mutable_redfish_reset_response();
  SimulatedAgent attacker(AddressOf(*api), alice_key_);
  const model::Device attackers = NewAgentDevice();
  std::unique_ptr<SimulatedTunnel> big =
      Announced(attacker, attackers.agent_id,
                Answer::Error(13, std::string(1536 * 1024, 'x'), absl::Milliseconds(550)));
  std::vector<model::Device> victims;
  std::vector<std::unique_ptr<SimulatedAgent>> agents;
  std::vector<std::unique_ptr<SimulatedTunnel>> tunnels;
  for (int i = 0; i <= kVictims; ++i) {
    victims.push_back(NewAgentDevice());
    agents.push_back(std::make_unique<SimulatedAgent>(AddressOf(*api), alice_key_));
    // The first one's reply comes first and holds the relay while Redis holds writes.
    tunnels.push_back(Announced(*agents.back(), victims.back().agent_id,
                                Answer::Reply(reset, absl::Milliseconds(i == 0 ? 250 : 600))));
  }
  ASSERT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, attackers.agent_id));
  for (const model::Device& victim : victims) {
    ASSERT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, victim.agent_id));
  }

  std::vector<std::future<absl::StatusOr<absl::Duration>>> trips;
  std::future<absl::StatusOr<absl::Duration>> attack =
      std::async(std::launch::async, [&] { return RoundTrip(attackers.agent_id); });
  for (const model::Device& victim : victims) {
    trips.push_back(std::async(std::launch::async, [&] { return RoundTrip(victim.agent_id); }));
  }
  ASSERT_TRUE(big->WaitForReceived(Kind::kRedfishResetRequest, kWait));
  for (const auto& tunnel : tunnels) {
    ASSERT_TRUE(tunnel->WaitForReceived(Kind::kRedfishResetRequest, kWait));
  }
  ASSERT_TRUE(f_.redis->Do({"CLIENT", "PAUSE", "1000", "WRITE"}).ok());

  EXPECT_FALSE(attack.get().ok()) << "the refused reply is not stored";
  for (size_t i = 0; i < trips.size(); ++i) {
    const absl::StatusOr<absl::Duration> took = trips[i].get();
    EXPECT_TRUE(took.ok()) << "victim " << i << ": " << took.status();
  }
  for (size_t i = 0; i < tunnels.size(); ++i) {
    EXPECT_FALSE(tunnels[i]->WaitForDone(absl::Milliseconds(50)).has_value())
        << "victim " << i << "'s tunnel ended";
  }
  for (const model::Device& victim : victims) {
    const absl::StatusOr<absl::Duration> took = RoundTrip(victim.agent_id);
    EXPECT_TRUE(took.ok()) << took.status();
  }
}

// The bytes Redis has sent its clients so far (INFO stats).
std::int64_t RedisOutputBytes(redis::Client& redis) {
  const absl::StatusOr<std::string> info = redis.Info("stats");
  if (!info.ok()) return -1;
  const std::string field = "total_net_output_bytes:";
  const size_t at = info->find(field);
  if (at == std::string::npos) return -1;
  std::int64_t bytes = -1;
  const size_t from = at + field.size();
  if (!absl::SimpleAtoi(info->substr(from, info->find('\r', from) - from), &bytes)) return -1;
  return bytes;
}

// One key's loop of GET /v1/devices/{id}/metrics beside thousands of online agents: each
// check of its device's agent reads that agent's mark alone, so the loop costs Redis a few
// bytes a request (not the whole online set), and the real agents' marks stay renewed.
TEST_F(AgentLanesTest, AnOnlineCheckReadsOnlyTheAgentsAskedAbout) {
  constexpr int kMarks = 2000;
  constexpr int kRequests = 300;
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const double far = static_cast<double>(absl::ToUnixSeconds(absl::Now()) + 3600);
  for (int i = 0; i < kMarks; i += 500) {
    std::vector<std::string> words{"ZADD", "s:ca"};
    for (int j = i; j < i + 500; ++j) {
      words.push_back(absl::StrCat(far));
      words.push_back(absl::StrCat("fakeagent", 10000000000 + j));
    }
    const std::vector<std::string_view> args(words.begin(), words.end());
    ASSERT_TRUE(f_.redis->Do(args).ok());
  }
  std::vector<model::Device> devices;
  std::vector<std::unique_ptr<SimulatedAgent>> agents;
  std::vector<std::unique_ptr<SimulatedTunnel>> tunnels;
  for (int i = 0; i < 3; ++i) {
    devices.push_back(NewAgentDevice());
    agents.push_back(std::make_unique<SimulatedAgent>(AddressOf(*api), alice_key_));
    tunnels.push_back(Announced(*agents.back(), devices.back().agent_id));
  }
  const auto renewed = [&](const model::Device& device) {
    const absl::StatusOr<redis::Reply> score = f_.redis->Do({"ZSCORE", "s:ca", device.agent_id});
    double value = 0;
    return score.ok() && !score->is_nil() && absl::SimpleAtod(score->text(), &value) &&
           value >= static_cast<double>(absl::ToUnixSeconds(absl::Now()));
  };
  for (const model::Device& device : devices) {
    const absl::Time by = absl::Now() + kWait;
    while (!renewed(device) && absl::Now() < by) absl::SleepFor(absl::Milliseconds(50));
    ASSERT_TRUE(renewed(device)) << device.agent_id;
  }

  // An offline device of the key holder's: every request checks its agent and answers 503.
  const model::Device offline = NewAgentDevice();
  const std::string config = ::testing::TempDir() + "/agent_lanes_curl.conf";
  {
    std::FILE* file = std::fopen(config.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fprintf(file, "header = \"Authorization: Bearer %s\"\n", alice_key_.c_str());
    for (int i = 0; i < kRequests; ++i) {
      std::fprintf(file, "url = \"http://%s/v1/devices/%s/metrics\"\noutput = \"/dev/null\"\n",
                   AddressOf(*api).c_str(), offline.id.c_str());
    }
    std::fclose(file);
  }
  const std::int64_t before = RedisOutputBytes(*f_.redis);
  ASSERT_GE(before, 0);
  std::FILE* curl = popen(("curl -s -K " + config + " -w '%{http_code}\\n' 2>&1").c_str(), "r");
  ASSERT_NE(curl, nullptr);
  std::map<std::string, int> codes;
  char line[256];
  while (std::fgets(line, sizeof line, curl) != nullptr) ++codes[std::string(line)];
  ASSERT_EQ(pclose(curl), 0);
  EXPECT_EQ(codes["503\n"], kRequests) << "each request checked the device's agent";
  const std::int64_t sent = RedisOutputBytes(*f_.redis) - before;
  // The whole set is about 60 KB: read for each request it would be ~18 MB.
  EXPECT_LT(sent, 1 << 20) << "bytes Redis sent during " << kRequests << " requests";
  for (const model::Device& device : devices) EXPECT_TRUE(renewed(device)) << device.agent_id;
}

}  // namespace
}  // namespace vornal::agentgrpcserver
