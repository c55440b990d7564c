// An agent's online mark must outlast a renewal that comes late, and still go as soon as its
// tunnel ends in an orderly way, unless a newer tunnel of the agent (on the same connection,
// another one, or in another process sharing the Redis) has taken it over.

#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"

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
constexpr absl::Duration kWait = absl::Seconds(10);

class OnlineMarkTest : public ::testing::Test {
 protected:
  OnlineMarkTest() : f_(kHeartbeatSecs) {}

  void SetUp() override {
    f_.SeedDefaultSubscription();
    user_ = f_.NewUser("marks");
    key_ = f_.NewApiKey(user_);
  }

  // A binary on the fixture's database and the shared Redis.
  std::unique_ptr<app::ApiProcess> Start() {
    auto api = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--device-online-heartbeat-secs", std::to_string(kHeartbeatSecs)},
        std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url}});
    if (!api->WaitUntilStarted()) {
      ADD_FAILURE() << api->Stderr();
      return nullptr;
    }
    return api;
  }
  static std::string AddressOf(app::ApiProcess& api) {
    return "127.0.0.1:" + std::to_string(api.ListeningPort());
  }

  // A device's agent id of its own.
  std::string NewAgent() {
    const std::string agent_id = absl::StrCat("markagent", 100000000 + agents_);
    f_.NewDevice(user_, {absl::StrFormat("f0:00:00:00:67:%02x", agents_)}, agent_id);
    ++agents_;
    return agent_id;
  }

  // A tunnel of `agent` that announced `agent_id` and is subscribed to its outbox.
  std::unique_ptr<SimulatedTunnel> Announced(SimulatedAgent& agent, const std::string& agent_id,
                                             std::int64_t subscribers = 1) {
    std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel();
    tunnel->Announce(agent_id);
    EXPECT_TRUE(tunnel->WaitForReceived(TunnelKind::kGetRedfishEthernetInterfacesRequest, kWait));
    EXPECT_TRUE(
        agentgrpcserver::testing::WaitForOutboxSubscribers(*f_.redis, agent_id, subscribers));
    return tunnel;
  }

  // Waits until `agent_id` is `online`; how long that took from `since`, or max() past kWait.
  Clock::duration UntilOnline(const std::string& agent_id, bool online, Clock::time_point since) {
    const Clock::time_point limit = Clock::now() + absl::ToChronoNanoseconds(kWait);
    while (f_.Online(agent_id) != online) {
      if (Clock::now() > limit) return Clock::duration::max();
      absl::SleepFor(absl::Milliseconds(10));
    }
    return Clock::now() - since;
  }

  // How many of the reads of `agent_id`'s mark, every 10 ms for `span`, found it lapsed.
  int Lapses(const std::string& agent_id, absl::Duration span) {
    int lapses = 0;
    for (const absl::Time until = absl::Now() + span; absl::Now() < until;) {
      if (!f_.Online(agent_id)) ++lapses;
      absl::SleepFor(absl::Milliseconds(10));
    }
    return lapses;
  }

  // The mark's score, as Redis keeps it; empty for none.
  std::string Score(const std::string& agent_id) {
    const absl::StatusOr<redis::Reply> score = f_.redis->Do({"ZSCORE", "s:ca", agent_id});
    return score.ok() && !score->is_nil() ? score->text() : "";
  }

  ServiceFixture f_;
  std::string user_;
  std::string key_;
  int agents_ = 0;
};

// The binary is held still just after a renewal, so that the next one comes a whole heartbeat
// period (and a little) after it was due: the mark must still stand throughout.
TEST_F(OnlineMarkTest, ARenewalLateByAHeartbeatPeriodLeavesTheAgentOnline) {
  const std::unique_ptr<app::ApiProcess> api = Start();
  ASSERT_NE(api, nullptr);
  SimulatedAgent agent(AddressOf(*api), key_);
  const std::string agent_id = NewAgent();
  const std::unique_ptr<SimulatedTunnel> tunnel = Announced(agent, agent_id);
  ASSERT_LT(UntilOnline(agent_id, true, Clock::now()), Clock::duration::max());

  // A tick's renewal has just been written: the score moved on.
  const std::string before = Score(agent_id);
  const absl::Time limit = absl::Now() + absl::Seconds(5);
  while (Score(agent_id) == before && absl::Now() < limit) absl::SleepFor(absl::Milliseconds(2));
  ASSERT_NE(Score(agent_id), before);

  api->Signal(SIGSTOP);
  const int lapses_held =
      Lapses(agent_id, absl::FromChrono(kTickPeriod) + absl::Seconds(kHeartbeatSecs) +
                           absl::Milliseconds(200));
  api->Signal(SIGCONT);
  const int lapses_after = Lapses(agent_id, absl::FromChrono(2 * kTickPeriod));
  EXPECT_EQ(lapses_held, 0) << "the mark lapsed while its renewal was late";
  EXPECT_EQ(lapses_after, 0);
  EXPECT_FALSE(tunnel->WaitForDone(absl::ZeroDuration()).has_value()) << api->Stderr();
}

// An orderly end (the agent cancels, or closes its side) withdraws the mark at once.
TEST_F(OnlineMarkTest, AnOrderlyEndShowsTheAgentOfflineAtOnce) {
  const std::unique_ptr<app::ApiProcess> api = Start();
  ASSERT_NE(api, nullptr);
  SimulatedAgent agent(AddressOf(*api), key_);
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "half-closed");
    const std::string agent_id = NewAgent();
    const std::unique_ptr<SimulatedTunnel> tunnel = Announced(agent, agent_id);
    ASSERT_LT(UntilOnline(agent_id, true, Clock::now()), Clock::duration::max());
    // At least one tick's renewal too.
    absl::SleepFor(absl::FromChrono(kTickPeriod) + absl::Milliseconds(100));
    ASSERT_TRUE(f_.Online(agent_id));
    const Clock::time_point ended = Clock::now();
    if (cancel) {
      tunnel->Cancel();
    } else {
      tunnel->HalfClose();
    }
    ASSERT_TRUE(tunnel->WaitForDone(kWait).has_value());
    EXPECT_LT(UntilOnline(agent_id, false, ended), std::chrono::seconds(1));
  }
}

// A newer tunnel of the agent takes the mark over: the older tunnel's end, which follows,
// leaves it standing, and the newer tunnel's own end then withdraws it.
TEST_F(OnlineMarkTest, ANewerTunnelsMarkOutlivesTheOlderTunnelsEnd) {
  const std::unique_ptr<app::ApiProcess> api = Start();
  ASSERT_NE(api, nullptr);
  const std::unique_ptr<app::ApiProcess> other = Start();
  ASSERT_NE(other, nullptr);
  SimulatedAgent agent(AddressOf(*api), key_);
  enum class Where { kSameConnection, kAnotherConnection, kAnotherProcess };
  for (const Where where :
       {Where::kSameConnection, Where::kAnotherConnection, Where::kAnotherProcess}) {
    SCOPED_TRACE(static_cast<int>(where));
    const std::string agent_id = NewAgent();
    std::unique_ptr<SimulatedTunnel> older = Announced(agent, agent_id);
    ASSERT_LT(UntilOnline(agent_id, true, Clock::now()), Clock::duration::max());
    absl::SleepFor(absl::FromChrono(kTickPeriod) + absl::Milliseconds(100));

    std::unique_ptr<SimulatedAgent> newer_agent;
    if (where != Where::kSameConnection) {
      newer_agent = std::make_unique<SimulatedAgent>(
          AddressOf(where == Where::kAnotherProcess ? *other : *api), key_);
    }
    // Both subscribed for a moment: the older one leaves on the newer one's notice.
    const std::unique_ptr<SimulatedTunnel> newer =
        Announced(newer_agent != nullptr ? *newer_agent : agent, agent_id, 0);
    ASSERT_TRUE(older->WaitForDone(kWait).has_value()) << "the older tunnel was not replaced";
    EXPECT_EQ(Lapses(agent_id, absl::FromChrono(2 * kTickPeriod) + absl::Milliseconds(500)), 0)
        << "the older tunnel's end withdrew the newer one's mark";

    const Clock::time_point ended = Clock::now();
    newer->Cancel();
    ASSERT_TRUE(newer->WaitForDone(kWait).has_value());
    EXPECT_LT(UntilOnline(agent_id, false, ended), std::chrono::seconds(1));
  }
}

}  // namespace
}  // namespace vornal::hostile
