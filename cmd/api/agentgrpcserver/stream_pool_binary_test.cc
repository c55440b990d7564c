// The long-lived streams of one vornal-api binary share a bounded pool of threads: a slow
// metrics store, an agent that floods its tunnel, or a Redis that stalls must not make the
// other streams wait. The binary runs on two cores (its stream pool then has 32 threads), as on
// CI, so that the load that would fill the pool is sized the same on any machine.

#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/mongo/stores/devices_store.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/stores/redis_devices_dao.h"
#include "cmd/api/storage/redis/stores/redis_state_dao.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/delaying_proxy.h"
#include "tests/fixtures/servers.h"

namespace vornal::agentgrpcserver {
namespace stream_pool_test {
namespace {

using testing::ServiceFixture;
using vornal::testing::agentsim::ConfigStream;
using vornal::testing::agentsim::SimulatedAgent;
using vornal::testing::agentsim::SimulatedTunnel;
using vornal::testing::agentsim::TunnelKind;
using Clock = std::chrono::steady_clock;

// A ping's answer that takes longer than this waited for a thread of the stream pool: on an
// idle pool it takes a few milliseconds, even on a loaded 2-core machine far below this.
constexpr auto kOnTime = std::chrono::milliseconds(1000);

// Starts the binary with the calling thread cut to two of its CPUs: the child inherits them
// and sizes its pools for two cores.
std::unique_ptr<app::ApiProcess> StartOnTwoCores(std::vector<std::string> args,
                                                 std::map<std::string, std::string> env) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  EXPECT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  EXPECT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  auto api = std::make_unique<app::ApiProcess>(std::move(args), env);
  EXPECT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  return api;
}

// The port of an "http://127.0.0.1:PORT" address.
int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// The longest answer to `pings` pings sent by the agent of `tunnel`, one every `every`; the
// tunnel's own fiber answers them, so a long wait is a wait for a thread of the stream pool.
Clock::duration SlowestPing(SimulatedTunnel& tunnel, int pings, absl::Duration every) {
  Clock::duration slowest{};
  for (int i = 0; i < pings; ++i) {
    const size_t before = tunnel.ReceivedOf(TunnelKind::kNoopResponse).size();
    agent::v1::TunnelAgentToServer ping;
    ping.mutable_noop_request();
    const Clock::time_point sent = Clock::now();
    tunnel.Send(ping);
    if (!tunnel.WaitForCount(TunnelKind::kNoopResponse, before + 1, absl::Seconds(20))) {
      return Clock::duration::max();
    }
    slowest =
        std::max(slowest, tunnel.ReceivedOf(TunnelKind::kNoopResponse)[before].arrived - sent);
    absl::SleepFor(every);
  }
  return slowest;
}

// Kept in the test's XML report, for the figures of a run.
void RecordMs(const char* key, Clock::duration duration) {
  ::testing::Test::RecordProperty(
      key,
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

class StreamPoolBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.SeedDefaultSubscription();
    user_ = f_.NewUser("pool");
    key_ = f_.NewApiKey(user_);
  }

  // A device of the user with an agent, and an announced tunnel of that agent.
  std::unique_ptr<SimulatedTunnel> AnnouncedTunnel(SimulatedAgent& agent,
                                                   const std::string& agent_id) {
    std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel();
    tunnel->Announce(agent_id);
    EXPECT_TRUE(tunnel->WaitForReceived(TunnelKind::kGetRedfishEthernetInterfacesRequest,
                                        absl::Seconds(10)));
    return tunnel;
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(api_->ListeningPort()); }

  void FloodBesideACalmTunnel(const agent::v1::TunnelAgentToServer& flood);

  ServiceFixture f_;
  std::string user_;
  std::string key_;
  std::unique_ptr<app::ApiProcess> api_;
};

TEST_F(StreamPoolBinaryTest, AUsersStreamsOnASlowMetricsStoreLeaveTheTunnelsOnTime) {
  // More streams than the pool has threads, each load held 2 s by the store.
  constexpr int kStreams = 48;
  vornal::testing::DelayingProxy store(PortOf(vornal::testing::VictoriaUrl()), absl::Seconds(2));
  api_ = StartOnTwoCores(
      {"--metrics-store-url", absl::StrCat("victoriametrics://127.0.0.1:", store.port())},
      {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
  const model::Device device = f_.NewDevice(user_, {"f0:00:00:00:56:01"}, "poolagent00000000001");
  SimulatedAgent agent(address(), key_);
  std::unique_ptr<SimulatedTunnel> tunnel = AnnouncedTunnel(agent, device.agent_id);
  ASSERT_LT(SlowestPing(*tunnel, 3, absl::Milliseconds(50)), kOnTime) << "before the streams";

  const std::string url = absl::StrCat("http://127.0.0.1:", api_->ListeningPort(),
                                       "/v1/metricsQueryStream?query=up&duration=1s");
  std::vector<FILE*> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(popen(absl::StrCat("curl -s -N --http2-prior-knowledge -o /dev/null "
                                         "--max-time 30 -H 'Authorization: Bearer ",
                                         key_, "' '", url, "'")
                                .c_str(),
                            "r"));
    ASSERT_NE(streams.back(), nullptr);
  }
  // The loads are under way once the store awaits answers.
  const absl::Time until = absl::Now() + absl::Seconds(10);
  while (store.most_awaited() == 0 && absl::Now() < until) absl::SleepFor(absl::Milliseconds(20));
  ASSERT_GT(store.most_awaited(), 0) << api_->Stderr();

  const Clock::duration slowest = SlowestPing(*tunnel, 20, absl::Milliseconds(200));
  RecordMs("slowest_ping_ms", slowest);
  EXPECT_LT(slowest, kOnTime) << "the tunnel waited behind the metric loads";
  // A user alone loads on every turn of the load pool but the reserve: 16 on two cores, less 2.
  EXPECT_LE(store.most_awaited(), 14) << "loads of one user at once";

  // Each curl ends with the server.
  api_.reset();
  for (FILE* stream : streams) pclose(stream);
}

// Twice as many flooding tunnels as the pool has threads, all on one connection and of one
// agent, each sent `flood` faster than the server takes it while a tunnel of another agent
// pings: its answers must not wait behind the floods.
void StreamPoolBinaryTest::FloodBesideACalmTunnel(const agent::v1::TunnelAgentToServer& flood) {
  constexpr int kFlooders = 64;
  api_ = StartOnTwoCores({}, {{"MONGO_URL", f_.mongo_url}});
  ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
  const model::Device calm = f_.NewDevice(user_, {"f0:00:00:00:56:11"}, "poolagent00000000011");
  const model::Device loud = f_.NewDevice(user_, {"f0:00:00:00:56:12"}, "poolagent00000000012");
  SimulatedAgent calm_agent(address(), key_);
  std::unique_ptr<SimulatedTunnel> tunnel = AnnouncedTunnel(calm_agent, calm.agent_id);
  ASSERT_LT(SlowestPing(*tunnel, 3, absl::Milliseconds(50)), kOnTime) << "before the flood";

  SimulatedAgent loud_agent(address(), key_);
  std::vector<std::unique_ptr<SimulatedTunnel>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(AnnouncedTunnel(loud_agent, loud.agent_id));
    flooders.back()->SetRecording(false);
  }
  // More than the server takes, so that no flooder's input runs dry while the pings go.
  std::atomic<bool> flooding{true};
  std::thread pump([&] {
    while (flooding.load()) {
      for (std::unique_ptr<SimulatedTunnel>& flooder : flooders) {
        for (int n = 0; n < 8; ++n) flooder->Send(flood);
      }
      absl::SleepFor(absl::Milliseconds(10));
    }
  });
  absl::SleepFor(absl::Milliseconds(500));
  const Clock::duration slowest = SlowestPing(*tunnel, 20, absl::Milliseconds(100));
  flooding = false;
  pump.join();
  RecordMs("slowest_ping_ms", slowest);
  EXPECT_LT(slowest, kOnTime) << "the tunnel waited behind the floods";
}

TEST_F(StreamPoolBinaryTest, TunnelsFloodingRedfishReportsLeaveAnotherTunnelOnTime) {
  // Each report is store work of its tunnel.
  agent::v1::TunnelAgentToServer report;
  redfish::v1::ComputerSystem* system =
      report.mutable_get_redfish_computer_system_response()->mutable_computer_system();
  system->set_manufacturer("Flood");
  system->set_model("Every report");
  FloodBesideACalmTunnel(report);
}

TEST_F(StreamPoolBinaryTest, ARedisThatStallsWakesNoStreamAndAPendingChangeArrivesOnItsReturn) {
  constexpr int kHeartbeatSecs = 5;
  const std::unique_ptr<redis::testing::TestRedisServer> redis =
      redis::testing::TestRedisServer::Start({});
  ASSERT_NE(redis, nullptr);
  const std::string redis_url = absl::StrCat("redis://127.0.0.1:", redis->port());
  api_ = std::make_unique<app::ApiProcess>(
      std::vector<std::string>{"--device-online-heartbeat-secs", std::to_string(kHeartbeatSecs)},
      std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url}, {"REDIS_URL", redis_url}});
  ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
  const model::Device device = f_.NewDevice(user_, {"f0:00:00:00:56:21"}, "poolagent00000000021");
  SimulatedAgent agent(address(), key_);
  std::unique_ptr<ConfigStream> stream = agent.OpenConfigStream(device.agent_id);
  const std::optional<vornal::testing::agentsim::ReceivedConfig> first =
      stream->WaitForNext(absl::Seconds(10));
  ASSERT_TRUE(first.has_value());
  // Its tunnel ends at its first reply that Redis cannot take; the agent then connects again.
  std::unique_ptr<SimulatedTunnel> tunnel = AnnouncedTunnel(agent, device.agent_id);

  // Another process of the deployment writes the change during the outage, through the same
  // record cache: its write reaches MongoDB, its invalidation waits in Redis's socket.
  std::unique_ptr<redis::Client> writer_redis = redis::testing::MakeClient(redis_url);
  ASSERT_NE(writer_redis, nullptr);
  redis::RedisDevicesDAO writer(*writer_redis, mongo::NewDevicesDAO(*f_.db));
  model::Config next;
  next.agent_id = device.agent_id;
  next.hat_id = "h-outage";
  next.hash = *next.ComputeHash();
  ASSERT_TRUE(f_.configs->Create(next).ok());

  const size_t lines_before = api_->Lines().size();
  ASSERT_EQ(kill(redis->pid(), SIGSTOP), 0);
  std::thread change([&] {
    absl::StatusOr<model::Device> pointed = f_.mongo_devices->FindByID(device.id);
    EXPECT_TRUE(pointed.ok()) << pointed.status();
    if (!pointed.ok()) return;
    pointed->config_id = next.id;
    EXPECT_TRUE(writer.UpdateFields(*pointed, {"config"}).ok());
  });
  // Long enough for a failed poll (Redis's read time-out is 3 s) and its retries.
  const absl::Time outage_end = absl::Now() + absl::Seconds(8);
  while (absl::Now() < outage_end) api_->ReadFor(absl::Milliseconds(200));
  const Clock::time_point resumed = Clock::now();
  ASSERT_EQ(kill(redis->pid(), SIGCONT), 0);
  change.join();

  const std::optional<vornal::testing::agentsim::ReceivedConfig> second =
      stream->WaitForNext(absl::Seconds(2 * kHeartbeatSecs + 5));
  ASSERT_TRUE(second.has_value()) << api_->Stderr();
  EXPECT_EQ(second->config.id(), next.id);
  EXPECT_LT(second->arrived - resumed, std::chrono::seconds(2 * kHeartbeatSecs))
      << "within two heartbeat periods of Redis's return";
  // The agent's online mark, renewed by its tunnel, is back as soon as Redis is.
  if (tunnel->WaitForDone(absl::ZeroDuration()).has_value()) {
    tunnel = AnnouncedTunnel(agent, device.agent_id);
  }
  redis::RedisStateDAO state(*writer_redis, kHeartbeatSecs);
  bool online = false;
  while (!online && Clock::now() - resumed < std::chrono::seconds(2 * kHeartbeatSecs)) {
    const absl::StatusOr<std::vector<std::string>> ids = state.GetOnlineAgentIDs();
    online = ids.ok() && std::find(ids->begin(), ids->end(), device.agent_id) != ids->end();
    if (!online) absl::SleepFor(absl::Milliseconds(100));
  }
  EXPECT_TRUE(online) << "online within two heartbeat periods of Redis's return";
  RecordMs("delivered_after_return_ms", second->arrived - resumed);
  const std::vector<std::string>& lines = api_->Lines();
  for (size_t i = lines_before; i < lines.size(); ++i) {
    EXPECT_FALSE(absl::StrContains(lines[i], "Failed looking up"))
        << "a stream was woken into the outage: " << lines[i];
  }
}

}  // namespace
}  // namespace stream_pool_test
}  // namespace vornal::agentgrpcserver
