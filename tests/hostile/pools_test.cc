// The work that keeps agents online (heartbeat ticks, online renewals, the reply relay) must
// never wait behind the streams it serves, nor behind a slow store: streams that end together,
// a Redis that stalls or a metrics store that answers slowly must leave every other agent
// online and its tunnel served.

#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/delaying_proxy.h"
#include "tests/fixtures/servers.h"

namespace vornal::hostile {
namespace {

using agentgrpcserver::testing::ServiceFixture;
using vornal::testing::agentsim::SimulatedAgent;
using vornal::testing::agentsim::SimulatedTunnel;
using vornal::testing::agentsim::TunnelKind;
using Clock = std::chrono::steady_clock;

// The heartbeat setting of these tests: a tick every second.
constexpr int kHeartbeatSecs = 2;
constexpr auto kTickPeriod = std::chrono::seconds(kHeartbeatSecs - 1);

class PoolsTest : public ::testing::Test {
 protected:
  PoolsTest() : f_(kHeartbeatSecs) {}

  void SetUp() override {
    f_.SeedDefaultSubscription();
    user_ = f_.NewUser("pools");
    key_ = f_.NewApiKey(user_);
  }

  void Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.push_back("--device-online-heartbeat-secs");
    args.push_back(std::to_string(kHeartbeatSecs));
    env.emplace("MONGO_URL", f_.mongo_url);
    api_ = std::make_unique<app::ApiProcess>(std::move(args), env);
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(api_->ListeningPort()); }

  ServiceFixture f_;
  std::string user_;
  std::string key_;
  std::unique_ptr<app::ApiProcess> api_;
};

// How long the tunnel's server takes to answer one request of the agent; max() when it does not
// within `limit`.
Clock::duration NoopRoundTrip(SimulatedTunnel& tunnel, absl::Duration limit) {
  const size_t before = tunnel.ReceivedOf(TunnelKind::kNoopResponse).size();
  agent::v1::TunnelAgentToServer request;
  request.mutable_noop_request();
  const Clock::time_point sent = Clock::now();
  tunnel.Send(request);
  if (!tunnel.WaitForCount(TunnelKind::kNoopResponse, before + 1, limit)) {
    return Clock::duration::max();
  }
  return tunnel.ReceivedOf(TunnelKind::kNoopResponse)[before].arrived - sent;
}

// The gaps between the pings `tunnel` received since index `from`, the longest.
Clock::duration LongestPingGap(SimulatedTunnel& tunnel, size_t from, Clock::time_point until) {
  const std::vector<vornal::testing::agentsim::ReceivedEnvelope> pings =
      tunnel.ReceivedOf(TunnelKind::kNoopRequest);
  Clock::duration longest{};
  Clock::time_point last = from < pings.size() ? pings[from].arrived : until;
  for (size_t i = from + 1; i < pings.size(); ++i) {
    longest = std::max(longest, pings[i].arrived - last);
    last = pings[i].arrived;
  }
  return std::max(longest, until - last);
}

// Flight exchanges end while Redis stalls and their online renewals wait for it; tunnels of
// another agent end meanwhile, their ticks coming due after their ends were queued on the
// stream pool. A calm tunnel must keep its pings throughout, and once Redis is back a new
// tunnel must be served at once.
class StreamPoolEndsTest : public PoolsTest, public ::testing::WithParamInterface<int> {};

TEST_P(StreamPoolEndsTest, StreamsThatEndWhileTheirWorkWaitsLeaveThePoolServing) {
  const int threads = GetParam();
  const int exchanges = 4 * threads;
  constexpr int kEnding = 10;
  const std::unique_ptr<redis::testing::TestRedisServer> redis =
      redis::testing::TestRedisServer::Start({});
  ASSERT_NE(redis, nullptr);
  ASSERT_NO_FATAL_FAILURE(
      Start({"--max-stream-threads", std::to_string(threads)},
            {{"REDIS_URL", absl::StrCat("redis://127.0.0.1:", redis->port())}}));

  // Each exchange renews the online mark of its connection's agent, announced on a tunnel.
  std::vector<std::unique_ptr<SimulatedAgent>> agents;
  std::vector<std::unique_ptr<SimulatedTunnel>> announced;
  std::vector<std::unique_ptr<vornal::testing::agentsim::Exchange>> flights;
  for (int i = 0; i <= exchanges; ++i) {
    const std::string agent_id = absl::StrCat("poolsagent", 1000000000 + i);
    f_.NewDevice(user_, {absl::StrFormat("f0:00:00:00:64:%02x", i)}, agent_id);
    agents.push_back(std::make_unique<SimulatedAgent>(address(), key_));
    announced.push_back(agents.back()->OpenTunnel());
    announced.back()->Announce(agent_id);
    ASSERT_TRUE(announced.back()->WaitForReceived(TunnelKind::kGetRedfishEthernetInterfacesRequest,
                                                  absl::Seconds(10)));
  }
  // The last agent's tunnel is the calm one.
  SimulatedTunnel& calm = *announced.back();
  // An exchange renews only an agent already online: its tunnel's first tick marked it.
  absl::SleepFor(absl::FromChrono(kTickPeriod) + absl::Milliseconds(500));
  arrow::flight::protocol::FlightData data;
  data.set_data_body("pools");
  for (int i = 0; i < exchanges; ++i) {
    flights.push_back(agents[i]->OpenExchange());
    flights.back()->Send(data);
  }
  // Tunnels whose ticks come due at every tenth of the period.
  SimulatedAgent ending_agent(address(), key_);
  std::vector<std::unique_ptr<SimulatedTunnel>> ending;
  for (int i = 0; i < kEnding; ++i) {
    ending.push_back(ending_agent.OpenTunnel());
    ASSERT_LT(NoopRoundTrip(*ending.back(), absl::Seconds(10)), std::chrono::seconds(10));
    std::this_thread::sleep_for(kTickPeriod / kEnding);
  }
  // Every exchange has renewed at least once (every 2 s).
  absl::SleepFor(absl::Seconds(2));
  const size_t calm_from = calm.ReceivedOf(TunnelKind::kNoopRequest).size();

  ASSERT_EQ(kill(redis->pid(), SIGSTOP), 0);
  // Each exchange's next renewal now waits for Redis.
  absl::SleepFor(absl::Milliseconds(2200));
  for (std::unique_ptr<vornal::testing::agentsim::Exchange>& flight : flights) flight->Cancel();
  absl::SleepFor(absl::Milliseconds(50));
  for (std::unique_ptr<SimulatedTunnel>& tunnel : ending) tunnel->Cancel();
  const absl::Time stall_end = absl::Now() + absl::Seconds(3);
  while (absl::Now() < stall_end) api_->ReadFor(absl::Milliseconds(100));
  const Clock::duration gap = LongestPingGap(calm, calm_from, Clock::now());
  ASSERT_EQ(kill(redis->pid(), SIGCONT), 0);
  EXPECT_LT(gap, kTickPeriod + std::chrono::seconds(1))
      << "the calm tunnel's pings stopped while the exchanges ended";

  std::unique_ptr<SimulatedTunnel> fresh = ending_agent.OpenTunnel();
  const Clock::duration served = NoopRoundTrip(*fresh, absl::Seconds(3));
  EXPECT_LT(served, std::chrono::seconds(1)) << "a new tunnel was not served after the ends";
  flights.clear();
  ending.clear();
}

INSTANTIATE_TEST_SUITE_P(Threads, StreamPoolEndsTest, ::testing::Values(1, 2));

// The port of an "http://127.0.0.1:PORT" address.
int PortOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

TEST_F(PoolsTest, MetricStreamsOnASlowStoreLeaveTheAgentsOnlineAndTheirTunnelsAnswering) {
  constexpr int kUsers = 3;
  constexpr int kStreamsPerUser = 4;
  constexpr int kAgents = 4;
  vornal::testing::DelayingProxy store(PortOf(vornal::testing::VictoriaUrl()), absl::Seconds(4));
  // Few request threads, so that a few users' loads would fill the pool they share.
  ASSERT_NO_FATAL_FAILURE(Start({"--max-request-threads", "4", "--metrics-store-url",
                                 absl::StrCat("victoriametrics://127.0.0.1:", store.port())}));

  std::vector<std::unique_ptr<SimulatedAgent>> agents;
  std::vector<std::unique_ptr<SimulatedTunnel>> tunnels;
  std::vector<std::string> agent_ids;
  vornal::testing::agentsim::TunnelScript script;
  agent::v1::TunnelAgentToServer reset;
  reset.mutable_redfish_reset_response();
  script.answers[TunnelKind::kRedfishResetRequest] =
      vornal::testing::agentsim::Answer::Reply(reset);
  for (int i = 0; i < kAgents; ++i) {
    agent_ids.push_back(absl::StrCat("poolsonline", 100000000 + i));
    f_.NewDevice(user_, {absl::StrFormat("f0:00:00:00:65:%02x", i)}, agent_ids.back());
    agents.push_back(std::make_unique<SimulatedAgent>(address(), key_));
    tunnels.push_back(agents.back()->OpenTunnel(script));
    tunnels.back()->Announce(agent_ids.back());
    ASSERT_TRUE(tunnels.back()->WaitForReceived(TunnelKind::kGetRedfishEthernetInterfacesRequest,
                                                absl::Seconds(10)));
    ASSERT_TRUE(agentgrpcserver::testing::WaitForOutboxSubscribers(*f_.redis, agent_ids.back()));
  }
  const absl::Time online_by = absl::Now() + absl::Seconds(5);
  for (const std::string& agent_id : agent_ids) {
    while (!f_.Online(agent_id) && absl::Now() < online_by) absl::SleepFor(absl::Milliseconds(50));
    ASSERT_TRUE(f_.Online(agent_id)) << api_->Stderr();
  }

  // Each user's device streams, from an address of their own.
  std::vector<FILE*> streams;
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = f_.NewUser(absl::StrCat("loader", u));
    const std::string key = f_.NewApiKey(user);
    const model::Device device = f_.NewDevice(user, {absl::StrFormat("f0:00:00:00:66:%02x", u)});
    const std::string url = absl::StrCat("http://127.0.0.1:", api_->ListeningPort(), "/v1/devices/",
                                         device.id, "/metricsStream?duration=1s");
    for (int i = 0; i < kStreamsPerUser; ++i) {
      streams.push_back(popen(absl::StrCat("curl -s -N --http2-prior-knowledge -o /dev/null "
                                           "--interface 127.0.0.2 --max-time 30 "
                                           "-H 'Authorization: Bearer ",
                                           key, "' '", url, "'")
                                  .c_str(),
                              "r"));
      ASSERT_NE(streams.back(), nullptr);
    }
  }
  const absl::Time loading_by = absl::Now() + absl::Seconds(10);
  while (store.most_awaited() == 0 && absl::Now() < loading_by) {
    absl::SleepFor(absl::Milliseconds(20));
  }
  ASSERT_GT(store.most_awaited(), 0) << api_->Stderr();

  // Three heartbeat periods of loads that wait for the store: every mark stays, and a request
  // through a tunnel comes back as fast as on an idle server.
  const absl::Time until = absl::Now() + absl::Seconds(3 * kHeartbeatSecs);
  Clock::duration slowest{};
  int lapses = 0;
  while (absl::Now() < until) {
    for (const std::string& agent_id : agent_ids) {
      if (!f_.Online(agent_id)) ++lapses;
    }
    agent::v1::TunnelServerToAgent request;
    request.mutable_redfish_reset_request();
    agent::v1::TunnelAgentToServer reply;
    const Clock::time_point asked = Clock::now();
    const absl::Status sent = f_.service->TunnelSendRecv(agent_ids[0], request, reply);
    slowest = std::max(slowest, Clock::now() - asked);
    EXPECT_TRUE(sent.ok()) << sent;
    if (!sent.ok()) break;
    api_->ReadFor(absl::Milliseconds(100));
  }
  EXPECT_EQ(lapses, 0) << "online marks lapsed while the loads waited for the store";
  EXPECT_LT(slowest, std::chrono::milliseconds(1500)) << "the tunnel's round trip waited";
  EXPECT_GT(store.most_awaited(), 8) << "fewer loads than request threads: nothing was shown\n"
                                     << api_->Stderr();

  api_.reset();
  for (FILE* stream : streams) pclose(stream);
}

}  // namespace
}  // namespace vornal::hostile
