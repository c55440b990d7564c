// The agents' replies through the binary's relay: a reply is stored only where a caller of any
// process sharing the Redis waits for it, and one agent's flood of replies costs Redis nothing
// while other agents' requests are answered. The binary runs on the fixture's database and
// the shared Redis; this test process waits for replies through Redis as any other process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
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
constexpr char kDroppedLine[] = "Dropped agent replies that no caller waits for";

// A field of Redis's INFO (bytes and counts); -1 when unreadable.
std::int64_t RedisInfo(redis::Client& redis, const std::string& section, const std::string& name) {
  const absl::StatusOr<std::string> info = redis.Info(section);
  if (!info.ok()) return -1;
  const std::string field = name + ":";
  const size_t at = info->find(field);
  if (at == std::string::npos) return -1;
  std::int64_t value = -1;
  const size_t from = at + field.size();
  if (!absl::SimpleAtoi(info->substr(from, info->find('\r', from) - from), &value)) return -1;
  return value;
}

std::int64_t DbSize(redis::Client& redis) {
  const absl::StatusOr<redis::Reply> size = redis.Do({"DBSIZE"});
  return size.ok() ? size->integer() : -1;
}

class AgentRepliesTest : public ::testing::Test {
 protected:
  // The tests read Redis's own counters (keys, bytes sent), which other test programs sharing
  // a server would change.
  static void SetUpTestSuite() { ::vornal::redis::testing::UseOwnRedisServer(); }

  AgentRepliesTest() : f_(2) {}

  void SetUp() override {
    f_.SeedDefaultSubscription();
    alice_ = f_.NewUser("alice");
    alice_key_ = f_.NewApiKey(alice_);
  }

  std::unique_ptr<app::ApiProcess> StartBinary(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--device-online-heartbeat-secs", "2", "--trace"});
    auto api = std::make_unique<app::ApiProcess>(
        args, std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url}});
    EXPECT_TRUE(api->WaitUntilStarted()) << api->Stderr();
    return api;
  }
  static std::string AddressOf(app::ApiProcess& api) {
    return "127.0.0.1:" + std::to_string(api.ListeningPort());
  }

  // A tunnel that answers resets at once, announced as `agent_id` and subscribed.
  std::unique_ptr<SimulatedTunnel> Announced(SimulatedAgent& agent, const std::string& agent_id,
                                             TunnelScript script = {}) {
    agent::v1::TunnelAgentToServer reset;
    reset.mutable_redfish_reset_response();
    script.answers[Kind::kRedfishResetRequest] = Answer::Reply(reset);
    std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel(std::move(script));
    tunnel->Announce(agent_id);
    EXPECT_TRUE(tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, kWait));
    EXPECT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, agent_id));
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

  // The reply stored at the key, not a waiter's mark.
  std::optional<std::string> StoredReply(const std::string& agent_id, std::uint64_t id) {
    std::optional<std::string> stored = f_.redis->Get(TunnelReplyKey(agent_id, id)).value();
    if (stored == kTunnelReplyAwaited) return std::nullopt;
    return stored;
  }

  ServiceFixture f_;
  std::string alice_, alice_key_;
};

// One key's agent floods gzip replies that nobody asked for, each small on the wire and 64 KiB
// once stored: Redis gains no key and no memory for them, the drops are told in a line a
// second at most, and another agent's request, asked meanwhile, is answered. A reply of the
// flooding agent that a caller waits for is still stored.
TEST_F(AgentRepliesTest, RepliesNobodyWaitsForAreNotStored) {
  constexpr int kFlood = 1000;
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const model::Device mallorys = f_.NewDevice(alice_, {}, mongo::NewRecordID());
  const model::Device victims = f_.NewDevice(alice_, {}, mongo::NewRecordID());
  SimulatedAgent mallory(AddressOf(*api), alice_key_);
  SimulatedAgent victim(AddressOf(*api), alice_key_);
  TunnelScript gzip;
  gzip.gzip = true;
  std::unique_ptr<SimulatedTunnel> flood = Announced(mallory, mallorys.agent_id, gzip);
  std::unique_ptr<SimulatedTunnel> served = Announced(victim, victims.agent_id);

  const std::int64_t keys_before = DbSize(*f_.redis);
  const std::int64_t memory_before = RedisInfo(*f_.redis, "memory", "used_memory");
  ASSERT_GE(keys_before, 0);
  ASSERT_GE(memory_before, 0);
  const absl::Time started = absl::Now();
  agent::v1::TunnelAgentToServer unasked;
  unasked.mutable_error()->set_code(13);
  unasked.mutable_error()->set_message(std::string(64 * 1024, 'x'));
  for (int i = 0; i < kFlood; ++i) {
    unasked.set_response_to_id(1000000 + i);
    flood->Send(unasked);
  }
  // Last, and waited for: once it is stored, every reply before it went through the relay.
  const std::uint64_t asked = 1000000 + kFlood;
  ASSERT_TRUE(testing::AwaitReply(*f_.redis, mallorys.agent_id, asked));
  agent::v1::TunnelAgentToServer wanted;
  wanted.mutable_run_lambda_response();
  wanted.set_response_to_id(asked);
  flood->Send(wanted);

  std::int64_t most_keys = 0, most_memory = 0;
  int round_trips = 0;
  const absl::Time by = absl::Now() + kWait;
  while (!StoredReply(mallorys.agent_id, asked).has_value() && absl::Now() < by) {
    most_keys = std::max(most_keys, DbSize(*f_.redis) - keys_before);
    most_memory =
        std::max(most_memory, RedisInfo(*f_.redis, "memory", "used_memory") - memory_before);
    const absl::StatusOr<absl::Duration> took = RoundTrip(victims.agent_id);
    ASSERT_TRUE(took.ok()) << "the other agent's request: " << took.status();
    ++round_trips;
  }
  const absl::Duration flooded = absl::Now() - started;
  ASSERT_TRUE(StoredReply(mallorys.agent_id, asked).has_value()) << "the awaited reply";
  EXPECT_GE(round_trips, 1);
  // The victim's answered requests and the online marks are a few keys; the flood would be
  // hundreds of keys and tens of MiB.
  EXPECT_LT(most_keys, 50) << "keys Redis gained during the flood";
  EXPECT_LT(most_memory, 4 << 20) << "bytes Redis gained during the flood";
  for (int i = 0; i < kFlood; i += 97) {
    EXPECT_FALSE(f_.redis->Get(TunnelReplyKey(mallorys.agent_id, 1000000 + i)).value());
  }
  EXPECT_FALSE(flood->WaitForDone(absl::ZeroDuration()).has_value()) << "the agent did no wrong";

  ASSERT_TRUE(api->WaitForLine(kDroppedLine).has_value());
  int lines = 0;
  for (const std::string& line : api->Lines())
    lines += line.find(kDroppedLine) != std::string::npos;
  EXPECT_LE(lines, absl::ToInt64Seconds(flooded) + 2) << "one line a second at most";
}

// A caller that gives up removes its mark: the reply that comes too late is not stored.
TEST_F(AgentRepliesTest, AReplyAfterItsCallerGaveUpIsNotStored) {
  std::unique_ptr<app::ApiProcess> api = StartBinary();
  const model::Device device = f_.NewDevice(alice_, {}, mongo::NewRecordID());
  SimulatedAgent agent(AddressOf(*api), alice_key_);
  TunnelScript silent;
  silent.answers[Kind::kI2CFindBussesRequest] = Answer::Silence();
  std::unique_ptr<SimulatedTunnel> tunnel = Announced(agent, device.agent_id, silent);
  agent::v1::TunnelServerToAgent request;
  request.mutable_i2c_find_busses_request();
  agent::v1::TunnelAgentToServer reply;
  const absl::Status gave_up = f_.service->TunnelSendRecv(device.agent_id, request, reply);
  EXPECT_TRUE(IsNoAgentResponse(gave_up)) << gave_up;
  const std::string key = TunnelReplyKey(device.agent_id, request.id());
  EXPECT_FALSE(f_.redis->Get(key).value().has_value()) << "the mark outlived its caller";
  ASSERT_TRUE(tunnel->WaitForReceived(Kind::kI2CFindBussesRequest, kWait));

  // The late answer, then a reply that a caller waits for: once that one is stored, the late
  // one went through the relay before it.
  agent::v1::TunnelAgentToServer late;
  late.mutable_i2c_find_busses_response();
  late.set_response_to_id(request.id());
  tunnel->Send(late);
  constexpr std::uint64_t kAfter = 424242;
  ASSERT_TRUE(testing::AwaitReply(*f_.redis, device.agent_id, kAfter));
  agent::v1::TunnelAgentToServer after;
  after.mutable_noop_response();
  after.set_response_to_id(kAfter);
  tunnel->Send(after);
  const absl::Time by = absl::Now() + kWait;
  while (!StoredReply(device.agent_id, kAfter).has_value() && absl::Now() < by) {
    absl::SleepFor(absl::Milliseconds(20));
  }
  ASSERT_TRUE(StoredReply(device.agent_id, kAfter).has_value());
  EXPECT_FALSE(f_.redis->Get(key).value().has_value()) << "stored after its caller gave up";
}

// Keeps Redis busy in short turns (a script that spins for `turn`), as a loaded Redis is: each
// read of a client's input waits for a turn, so the relay's batches take their time.
class BusyRedis {
 public:
  BusyRedis(redis::Client& redis, absl::Duration turn) : redis_(redis) {
    const std::string micros = absl::StrCat(absl::ToInt64Microseconds(turn));
    thread_ = std::thread([this, micros] {
      while (!done_.load()) {
        (void)redis_.Do({"EVAL",
                         "local s = redis.call('TIME') local t = s[1] * 1000000 + s[2] "
                         "repeat local n = redis.call('TIME') "
                         "until n[1] * 1000000 + n[2] - t >= tonumber(ARGV[1])",
                         "0", micros});
      }
    });
  }
  ~BusyRedis() {
    done_ = true;
    thread_.join();
  }

 private:
  redis::Client& redis_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// One user's agents flood replies into the relay while Redis is slow; another user's agent's
// reply goes out in the relay's next batch, not behind the flood (some seconds of it, past the
// caller's wait), and its caller has it well within the wait.
TEST_F(AgentRepliesTest, OneUsersFloodOfRepliesDoesNotDelayAnothersReply) {
  constexpr int kFloodTunnels = 20;
  constexpr int kEach = 100;
  std::unique_ptr<app::ApiProcess> api = StartBinary({"--max-held-mib", "1024"});
  std::vector<std::unique_ptr<SimulatedAgent>> agents;
  std::vector<std::unique_ptr<SimulatedTunnel>> flood;
  TunnelScript gzip;
  gzip.gzip = true;
  for (int i = 0; i < kFloodTunnels; ++i) {
    if (i % 5 == 0) agents.push_back(std::make_unique<SimulatedAgent>(AddressOf(*api), alice_key_));
    flood.push_back(
        Announced(*agents.back(), f_.NewDevice(alice_, {}, mongo::NewRecordID()).agent_id, gzip));
  }
  const std::string bob = f_.NewUser("bob");
  SimulatedAgent bobs(AddressOf(*api), f_.NewApiKey(bob));
  const model::Device victim = f_.NewDevice(bob, {}, mongo::NewRecordID());
  std::unique_ptr<SimulatedTunnel> served = Announced(bobs, victim.agent_id);

  // SETs that Redis ran so far (INFO commandstats), to see the flood reach the relay.
  const auto sets = [this] {
    const absl::StatusOr<std::string> info = f_.redis->Info("commandstats");
    std::int64_t calls = -1;
    const size_t at = info.ok() ? info->find("cmdstat_set:calls=") : std::string::npos;
    if (at == std::string::npos) return calls;
    const size_t from = at + std::string("cmdstat_set:calls=").size();
    (void)absl::SimpleAtoi(info->substr(from, info->find(',', from) - from), &calls);
    return calls;
  };
  const std::int64_t sets_before = std::max<std::int64_t>(0, sets());
  // Two, so that a turn is always waiting.
  BusyRedis busy(*f_.redis, absl::Milliseconds(4)), busier(*f_.redis, absl::Milliseconds(4));
  agent::v1::TunnelAgentToServer unasked;
  unasked.mutable_error()->set_code(13);
  unasked.mutable_error()->set_message(std::string(40 * 1024, 'x'));
  for (int i = 0; i < kEach; ++i) {
    for (auto& tunnel : flood) {
      unasked.set_response_to_id(2000000 + i);
      tunnel->Send(unasked);
    }
  }
  const absl::Time by = absl::Now() + kWait;
  while (sets() < sets_before + 50 && absl::Now() < by) absl::SleepFor(absl::Milliseconds(10));
  ASSERT_GE(sets(), sets_before + 50) << "the flood reaches the relay";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const absl::StatusOr<absl::Duration> took = RoundTrip(victim.agent_id);
    ASSERT_TRUE(took.ok()) << "the other user's request: " << took.status();
    EXPECT_LT(*took, absl::Milliseconds(1500));
  }
  for (auto& tunnel : flood) {
    EXPECT_FALSE(tunnel->WaitForDone(absl::ZeroDuration()).has_value())
        << "the flood's tunnel ended";
  }
}

}  // namespace
}  // namespace vornal::agentgrpcserver
