// A device's live metrics from vornal-api binaries: the agent's tunnel is held by one process
// (B), the request is answered by another (A) on the same database and redis-server, so that
// the collect request and its answer cross Redis. Neither process has a metrics store.

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

using Script = testing::agentsim::Answer;
using testing::agentsim::SimulatedAgent;
using testing::agentsim::SimulatedTunnel;
using testing::agentsim::TunnelScript;
using Kind = agent::v1::TunnelServerToAgent::MessageTypeCase;

// Connect spends this bound twice in a row, first on the tunnel's message and then on the online
// poll, so a failing setup may take up to 20 s.
constexpr absl::Duration kWait = absl::Seconds(10);

// Builds a family that holds exactly one gauge sample. Labels and help are stored as given, with
// no escaping and no check for reserved names, so a test can feed the server text that it has to
// escape or labels that it has to replace.
agent::v1::MetricFamily Gauge(const std::string& name, const std::string& help,
                              std::vector<std::pair<std::string, std::string>> labels,
                              double value) {
  agent::v1::MetricFamily family;
  family.set_name(name);
  family.set_help(help);
  family.set_field_type(agent::v1::GAUGE);
  agent::v1::Metric* metric = family.add_metrics();
  for (const auto& [label, label_value] : labels) {
    agent::v1::MetricLabelPair* pair = metric->add_labels();
    pair->set_name(label);
    pair->set_value(label_value);
  }
  metric->mutable_gauge()->set_value(value);
  return family;
}

// Exit code of `promtool check metrics` over `text`.
int PromtoolCheck(const std::string& text) {
  // The process id keeps test processes that run side by side from overwriting each other's file
  // in the shared temporary directory.
  const std::string file = absl::StrCat(::testing::TempDir(), "/live_metrics_", getpid(), ".txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool opens it.
  std::ofstream(file, std::ios::binary) << text;
  // std::system returns a wait status, not an exit code. A shell that cannot find promtool exits
  // with 127, which the caller's check for 0 or 3 rejects, so a missing tool fails the test.
  const int status =
      std::system(("promtool check metrics < " + file + " > /dev/null 2>&1").c_str());
  std::remove(file.c_str());
  // A shell ended by a signal, or one that could not be started, gives -1, which no exit code can
  // equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The stores and both processes are started once for the suite because starting them is slow.
// Every test gets its own user, key and device from SetUp, so tests do not see each other's
// agents.
class LiveMetricsBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    binary_ = new BinaryStores();
    // Start reads binary_->mongo_url, so binary_ has to be assigned before either process is
    // started. The raw pointers own the processes from here until TearDownTestSuite.
    a_ = Start().release();
    b_ = Start().release();
  }
  static void TearDownTestSuite() {
    // Both processes go before the stores whose database they are using.
    delete a_;
    delete b_;
    delete binary_;
  }
  static std::unique_ptr<app::ApiProcess> Start() {
    // The 2 s heartbeat period is also how long a request waits for a silent agent, and the bounds
    // in the 503 test are chosen around it. Both processes get the same database URL, so a device
    // created by the test is visible to each.
    auto api = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--device-online-heartbeat-secs", "2"},
        std::map<std::string, std::string>{{"MONGO_URL", binary_->mongo_url}});
    // The function returns a value, so a fatal assertion cannot be used here. A failed start is
    // recorded with the process's stderr and the suite goes on.
    EXPECT_TRUE(api->WaitUntilStarted()) << api->Stderr();
    return api;
  }

  void SetUp() override {
    model::User user;
    user.email = absl::StrCat("live-", testing::UniqueDatabaseName(), "@example.com");
    user.username = user.email;
    ASSERT_TRUE(binary_->stores.users_dao->Create(user).ok());
    // The id is read only after Create, which fills it in. The same holds for key.key and
    // device_.id below.
    user_ = user.id;
    model::ApiKey key;
    key.description = "agent";
    key.created_by_user_id = user_;
    ASSERT_TRUE(binary_->stores.api_keys_dao->Create(key).ok());
    key_ = key.key;
    device_.name = "live-" + testing::UniqueDatabaseName();
    // The device is tied to its agent id before any agent connects. Connect announces this same
    // id, and that is what joins the tunnel to the device.
    device_.agent_id = mongo::NewRecordID();
    device_.owner_user_id = user_;
    device_.created_by_user_id = user_;
    ASSERT_TRUE(binary_->stores.devices_dao->Create(device_).ok());
  }

  // The agent's tunnel on B, announced and marked online.
  std::unique_ptr<SimulatedTunnel> Connect(SimulatedAgent& agent, TunnelScript script) {
    std::unique_ptr<SimulatedTunnel> tunnel = agent.OpenTunnel(std::move(script));
    tunnel->Announce(device_.agent_id);
    // B sends this request down the tunnel once the agent has announced itself, so its arrival
    // shows that the announcement was taken in.
    EXPECT_TRUE(tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, kWait));
    const absl::Time deadline = absl::Now() + kWait;
    // The online mark is written apart from the tunnel messages, so it is polled for. It is read
    // from the shared state store, not from B, because A has to find it there too. A failed read
    // counts as not online yet and is tried again.
    while (absl::Now() < deadline) {
      absl::StatusOr<std::vector<std::string>> online =
          binary_->stores.state_dao->GetOnlineAgentIDs();
      if (online.ok() &&
          std::find(online->begin(), online->end(), device_.agent_id) != online->end()) {
        break;
      }
      absl::SleepFor(absl::Milliseconds(50));
    }
    return tunnel;
  }

  static std::string Address(app::ApiProcess& api) {
    return "127.0.0.1:" + std::to_string(api.ListeningPort());
  }
  // The request goes to A while Connect's callers open the tunnel on B. Sending both to one
  // process would still pass but would no longer cross Redis.
  resttest::Answer GetOnA() {
    return Curl(absl::StrCat("http://", Address(*a_), "/v1/devices/", device_.id, "/metrics"),
                {"-H 'Authorization: Bearer " + key_ + "'"});
  }

  static BinaryStores* binary_;
  static app::ApiProcess* a_;
  static app::ApiProcess* b_;
  std::string user_;
  std::string key_;
  model::Device device_;
};

BinaryStores* LiveMetricsBinaryTest::binary_ = nullptr;
app::ApiProcess* LiveMetricsBinaryTest::a_ = nullptr;
app::ApiProcess* LiveMetricsBinaryTest::b_ = nullptr;

// The first family has a help text and labels that the server must replace. The second keeps its
// own help but holds quotes, line feeds and a backslash that must be escaped on the way out.
TEST_F(LiveMetricsBinaryTest, TheAgentsFamiliesComeBackLabelledByTheSystemThroughAnotherProcess) {
  agent::v1::TunnelAgentToServer collected;
  agent::v1::CollectMetricsResponse* response = collected.mutable_collect_metrics_response();
  response->set_agent_id(device_.agent_id);
  *response->add_metric_families() =
      Gauge("node_load1", "the agent's own help", {{"vornal_userId", "other"}, {"job", "x"}}, 0.5);
  *response->add_metric_families() =
      Gauge("sensor_reading", "a help with\na line feed and a \\ backslash",
            {{"sensor", "say \"hi\"\nthere"}, {"instance", "posing"}}, 21);
  TunnelScript script;
  script.answers[Kind::kCollectMetricsRequest] = Script::Reply(collected);
  SimulatedAgent agent(Address(*b_), key_);
  std::unique_ptr<SimulatedTunnel> tunnel = Connect(agent, script);

  const resttest::Answer answer = GetOnA();
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("content-type"), "text/plain");
  // One GET leads to exactly one collect request on the tunnel, with no retry or duplicate.
  EXPECT_EQ(tunnel->ReceivedOf(Kind::kCollectMetricsRequest).size(), 1u);
  EXPECT_TRUE(
      absl::StartsWith(answer.body, "# HELP node_load1 1m load average\n# TYPE node_load1 gauge\n"))
      << answer.body;
  EXPECT_FALSE(absl::StrContains(answer.body, "the agent's own help"));
  EXPECT_FALSE(absl::StrContains(answer.body, "other")) << "the agent's vornal_* label is dropped";
  // The agent also sent job and instance labels of its own. Both values must be gone, replaced by
  // the fixed job name and the device's name, which are checked below.
  EXPECT_FALSE(absl::StrContains(answer.body, "job=\"x\""));
  EXPECT_FALSE(absl::StrContains(answer.body, "posing"));
  EXPECT_TRUE(absl::StrContains(answer.body, "vornal_deviceId=\"" + device_.id + "\""));
  EXPECT_TRUE(absl::StrContains(answer.body, "vornal_userId=\"" + user_ + "\""));
  EXPECT_TRUE(absl::StrContains(answer.body, "instance=\"" + device_.name + "\""));
  EXPECT_TRUE(absl::StrContains(answer.body, "job=\"vornal-agent\""));
  // In the raw string, the backslash and the character after it are two separate characters, which
  // is how the exposition format writes a quote or a line feed within a label value.
  EXPECT_TRUE(absl::StrContains(answer.body, R"(sensor="say \"hi\"\nthere")")) << answer.body;
  EXPECT_TRUE(absl::StrContains(
      answer.body, R"(# HELP sensor_reading a help with\na line feed and a \\ backslash)"))
      << answer.body;
  const int checked = PromtoolCheck(answer.body);
  // promtool exits with 3 when the text parses but its linter has remarks, for example on naming.
  // That is accepted here, while a parse error has another code and fails.
  EXPECT_TRUE(checked == 0 || checked == 3) << "promtool exit " << checked << "\n" << answer.body;
}

TEST_F(LiveMetricsBinaryTest, AnAgentThatCannotAnswerGives503) {
  // A well-formed tunnel message of the wrong kind, to show that the payload's type is checked and
  // not just that something came back.
  agent::v1::TunnelAgentToServer other_payload;
  other_payload.mutable_noop_response();
  agent::v1::TunnelAgentToServer no_families;
  no_families.mutable_collect_metrics_response()->set_agent_id("a");
  struct Case {
    std::string name;
    Script answer;
    bool waits;  // for the heartbeat period
    // The error text in the two log lines, empty for none.
    std::string logged;
  };
  // Only the silent agent costs the full wait. The other three do answer, so their 503 must come
  // quickly. The last one is a proper collect response without any families, which counts as no
  // answer too.
  const std::vector<Case> cases = {
      {"silent", Script::Silence(), true, "Failed to receive a response from agent"},
      {"an error status", Script::Error(13, "collector broke"), false, "collector broke"},
      {"another payload", Script::Reply(other_payload), false, ""},
      {"no families", Script::Reply(no_families), false, ""},
  };
  SimulatedAgent agent(Address(*b_), key_);
  // One tunnel serves all the cases. It starts with an empty script, and SetAnswer swaps the reply
  // before each request.
  std::unique_ptr<SimulatedTunnel> tunnel = Connect(agent, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tunnel->SetAnswer(Kind::kCollectMetricsRequest, c.answer);
    const size_t lines_before = a_->Lines().size();
    const absl::Time asked = absl::Now();
    const resttest::Answer answer = GetOnA();
    const absl::Duration took = absl::Now() - asked;
    EXPECT_EQ(answer.status, 503);
    EXPECT_TRUE(absl::StrContains(answer.body, "Device is not online")) << answer.body;
    if (c.waits) {
      // The wait is 2 s. The lower bound allows 200 ms of timing slack, and the upper one shows
      // that the request waited for one period and not for several.
      EXPECT_GE(took, absl::Milliseconds(1800));
      EXPECT_LT(took, absl::Seconds(4));
    } else {
      EXPECT_LT(took, absl::Milliseconds(1500)) << "well under the 2 s wait for an agent";
    }
    if (!c.logged.empty()) {
      // A line of A's written after the request's own, so that those have been read.
      const std::string marker = absl::StrCat("/v1/after-", lines_before);
      (void)Curl(absl::StrCat("http://", Address(*a_), marker));
      ASSERT_TRUE(a_->WaitForLine("path=" + marker).has_value());
      std::string log;
      // Reading starts at the count taken before the request, so text logged for an earlier case
      // cannot satisfy the checks below.
      for (size_t i = lines_before; i < a_->Lines().size(); ++i) log += a_->Lines()[i] + "\n";
      EXPECT_TRUE(
          absl::StrContains(log, "Failed marshalling server-to-agent tunnel message to json"))
          << log;
      EXPECT_TRUE(absl::StrContains(log, "falling through to last-cached")) << log;
      EXPECT_TRUE(absl::StrContains(log, c.logged)) << log;
      EXPECT_TRUE(absl::StrContains(log, "device=" + device_.id)) << log;
    }
  }
}

}  // namespace
}  // namespace vornal::resttest
