// Agents that wait for a cluster blade's lock hold none of the threads that other agents need:
// the intake of a blade report waits for the lock on a timer, its tunnel's fiber parked.

#include <sched.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/servers.h"

namespace vornal::sharestest {
namespace {

using agentgrpcserver::testing::ServiceFixture;
using vornal::testing::agentsim::BladeNodeReport;
using vornal::testing::agentsim::SimulatedAgent;
using vornal::testing::agentsim::SimulatedTunnel;
using vornal::testing::agentsim::TunnelKind;
using Clock = std::chrono::steady_clock;

// Starts the binary with the calling thread cut to two of its CPUs: the child sizes its pools
// for two cores, as on CI, so that 64 waiting reports are more than its blocking pool holds.
std::unique_ptr<app::ApiProcess> StartOnTwoCoresForBlades(std::map<std::string, std::string> env) {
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
  auto api = std::make_unique<app::ApiProcess>(std::vector<std::string>{}, env);
  EXPECT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  return api;
}

// 64 tunnels send the same blade report while another holder keeps the blade's lock: each
// report waits for the lock (up to 15 s), and new agents' announcements are answered within a
// second all the same.
TEST(BladeLockSharesTest, ReportsWaitingForABladeLockLeaveOtherAgentsTheirAnnouncements) {
  ServiceFixture f;
  f.SeedDefaultSubscription();
  const std::string user = f.NewUser("blades");
  const std::string key = f.NewApiKey(user);
  auto api = StartOnTwoCoresForBlades({{"MONGO_URL", f.mongo_url}});
  ASSERT_TRUE(api->WaitUntilStarted()) << api->Stderr();
  const std::string address = absl::StrCat("127.0.0.1:", api->ListeningPort());

  const std::string tag = vornal::testing::UniqueDatabaseName();
  const std::vector<std::string> nodes = {"n1-" + tag, "n2-" + tag};
  ASSERT_TRUE(f.redis
                  ->Set(absl::StrCat("lock:bitscope:blade:", absl::StrJoin(nodes, ":")), "foreign",
                        absl::Seconds(30))
                  .ok());
  const model::Device node = f.NewDevice(user, {}, "bladenode" + tag.substr(0, 11));
  SimulatedAgent node_agent(address, key);
  agent::v1::TunnelAgentToServer report;
  *report.mutable_get_redfish_computer_system_response()->mutable_computer_system() =
      BladeNodeReport(
          absl::StrCat(R"({"uuids": )", nlohmann::json(nodes).dump(), R"(, "stations": [1, 2]})"));
  constexpr int kReporters = 64;
  std::vector<std::unique_ptr<SimulatedTunnel>> reporters;
  for (int i = 0; i < kReporters; ++i) {
    reporters.push_back(node_agent.OpenTunnel());
    reporters.back()->Announce(node.agent_id);
    ASSERT_TRUE(reporters.back()->WaitForReceived(TunnelKind::kGetRedfishEthernetInterfacesRequest,
                                                  absl::Seconds(10)));
    reporters.back()->SetRecording(false);
  }
  for (std::unique_ptr<SimulatedTunnel>& reporter : reporters) reporter->Send(report);
  // The reports are waiting for the lock by now.
  absl::SleepFor(absl::Milliseconds(500));

  SimulatedAgent other_agent(address, key);
  for (int i = 0; i < 3; ++i) {
    const model::Device other = f.NewDevice(user, {absl::StrCat("f0:00:00:00:65:1", i)},
                                            absl::StrCat("bladeother", i, tag.substr(0, 10)));
    const Clock::time_point start = Clock::now();
    std::unique_ptr<SimulatedTunnel> tunnel = other_agent.OpenTunnel();
    tunnel->Announce(other.agent_id);
    ASSERT_TRUE(tunnel->WaitForReceived(TunnelKind::kGetRedfishEthernetInterfacesRequest,
                                        absl::Seconds(20)));
    const Clock::duration took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1))
        << "announcement " << i << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  api.reset();
}

}  // namespace
}  // namespace vornal::sharestest
