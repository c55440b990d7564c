// The intake as a deployment runs it: vornal-api writing to the victoria-metrics server of the
// test servers, and two vornal-api processes on one database and one Redis taking the reports
// of one blade's nodes at the same moment.

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/dao/chassis_filter.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "internal/bitscope/bitscope.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/fixtures/servers.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;
using vornal::testing::agentsim::BladeNodeReport;
using vornal::testing::agentsim::SimulatedAgent;

// Gives each test two users with a key each, and starts API processes that share the fixture's
// database. Members are destroyed in reverse order, so the process objects in `apis_` go before
// the fixture whose database they use.
class IntakeBinaryTest : public ::testing::Test {
 protected:
  IntakeBinaryTest() {
    alice_ = f_.NewUser("alice");
    bob_ = f_.NewUser("bob");
    alice_key_ = NewKey(alice_);
    bob_key_ = NewKey(bob_);
  }

  std::string NewKey(const std::string& user) { return f_.NewApiKey(user); }

  // A vornal-api on the fixture's database; answers "127.0.0.1:port".
  std::string Start(std::map<std::string, std::string> env = {}) {
    // These two entries override whatever the test passed, so processes started by one test meet
    // on the same stores.
    env["MONGO_URL"] = f_.mongo_url;
    env["REDIS_URL"] = vornal::testing::RedisUrl();
    apis_.push_back(std::make_unique<app::ApiProcess>(std::vector<std::string>{"--debug"}, env));
    // EXPECT is used because a fatal assertion cannot stand in a function that returns a value; a
    // failed start is reported with the process's own stderr.
    EXPECT_TRUE(apis_.back()->WaitUntilStarted()) << apis_.back()->Stderr();
    return "127.0.0.1:" + std::to_string(apis_.back()->ListeningPort());
  }

  ServiceFixture f_;
  std::string alice_, bob_, alice_key_, bob_key_;
  std::vector<std::unique_ptr<app::ApiProcess>> apis_;
};

// Builds a gauge family with a single sample of 21.5 stamped with the present time. Names and
// labels are taken as given, invalid ones included, so that tests can send what the intake should
// drop.
agent::v1::MetricFamily Gauge(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& labels) {
  agent::v1::MetricFamily family;
  family.set_name(name);
  family.set_field_type(agent::v1::GAUGE);
  agent::v1::Metric* metric = family.add_metrics();
  metric->set_timestamp_ms(absl::ToUnixMillis(absl::Now()));
  for (const auto& [key, value] : labels) {
    agent::v1::MetricLabelPair* label = metric->add_labels();
    label->set_name(key);
    label->set_value(value);
  }
  metric->mutable_gauge()->set_value(21.5);
  return family;
}

// The series that victoria-metrics holds for the device, as their label maps, once
// `want` of them are searchable (or the deadline passed).
std::vector<std::map<std::string, std::string>> SeriesOf(const std::string& device_id,
                                                         size_t want) {
  httpclient::Client client;
  std::vector<std::map<std::string, std::string>> series;
  const absl::Time deadline = absl::Now() + absl::Seconds(15);
  while (absl::Now() < deadline) {
    httpclient::Request flush;
    // Fresh samples are not searchable at once, so each round asks the server to flush them. The
    // result is ignored because the next round asks again.
    flush.url = *httpclient::Url::Parse(vornal::testing::VictoriaUrl() + "/internal/force_flush");
    (void)client.Do(flush);
    httpclient::Request request;
    // The selector holds braces and quotes, which must be percent-encoded to travel in a URL.
    request.url = *httpclient::Url::Parse(
        vornal::testing::VictoriaUrl() + "/api/v1/export?match[]=" +
        httpclient::PercentEncode(absl::StrCat(R"({vornal_deviceId=")", device_id, R"("})")));
    const absl::StatusOr<httpclient::Response> response = client.Do(request);
    // Each export lists all matches again, so keeping the previous round's rows would count series
    // twice.
    series.clear();
    if (response.ok() && response->status_code == 200) {
      // The export format is one JSON object per line, with the series' labels under "metric".
      for (absl::string_view line : absl::StrSplit(response->body, '\n', absl::SkipEmpty())) {
        const nlohmann::json row = nlohmann::json::parse(line);
        series.push_back(row.at("metric").get<std::map<std::string, std::string>>());
      }
    }
    // More than `want` also ends the wait, and the surplus is returned, so callers must still
    // check the exact size.
    if (series.size() >= want) break;
    absl::SleepFor(absl::Milliseconds(100));
  }
  return series;
}

// Sends metrics through a real process and reads them back from the store, to show which labels
// the server sets itself, which names it drops, and that another user's agent is refused.
TEST_F(IntakeBinaryTest, MetricsReachVictoriaMetricsLabelled) {
  const std::string victoria = vornal::testing::VictoriaUrl();
  const std::string address = Start(
      {{"METRICS_STORE_URL", "victoriametrics://" + victoria.substr(victoria.find("//") + 2)}});
  // The tag keeps names apart from those other runs left on the same metrics server.
  const std::string tag = vornal::testing::UniqueDatabaseName();
  const model::Device device = f_.NewDevice(alice_, {}, "victoria-" + tag);
  SimulatedAgent agent(address, alice_key_);
  SimulatedAgent intruder(address, bob_key_);

  // Another tenant's agent: refused, nothing written.
  agent::v1::StoreMetricsRequest refused;
  // The refused request names the same device as the good one, so a sample written by mistake
  // would show up in the series count below.
  refused.set_agent_id(device.agent_id);
  *refused.add_metric_families() = Gauge("intake_refused_" + tag, {});
  EXPECT_EQ(intruder.StoreMetrics(refused).status.error_code(),
            ::grpc::StatusCode::PERMISSION_DENIED);

  // A request without families is accepted as nothing to do.
  agent::v1::StoreMetricsRequest empty;
  empty.set_agent_id(device.agent_id);
  EXPECT_TRUE(agent.StoreMetrics(empty).status.ok());

  // Quotes, a backslash and a newline all need escaping in text metric formats; the value must
  // come back unchanged.
  const std::string tricky = "say \"hi\"\\ and\nbye";
  agent::v1::StoreMetricsRequest request;
  request.set_agent_id(device.agent_id);
  *request.add_metric_families() = Gauge("intake_temp_" + tag, {{"sensor", tricky},
                                                                {"vornal_deviceId", "spoofed"},
                                                                {"vornal_userId", "victim"},
                                                                {"instance", "fake"},
                                                                {"job", "fake"}});
  *request.add_metric_families() = Gauge("intake_fan_" + tag, {{"bad-name", "x"}, {"k", "v"}});
  *request.add_metric_families() = Gauge("intake bad family " + tag, {});
  // One family with spaces in its name must not fail the whole request.
  const auto stored = agent.StoreMetrics(request);
  ASSERT_TRUE(stored.status.ok()) << stored.status.error_message();

  // Three families were sent, but the one with the invalid name leaves no series, which makes two.
  const auto series = SeriesOf(device.id, 2);
  ASSERT_EQ(series.size(), 2u);
  std::map<std::string, std::map<std::string, std::string>> by_name;
  for (const auto& labels : series) by_name[labels.at("__name__")] = labels;
  ASSERT_EQ(by_name.count("intake_temp_" + tag), 1u);
  ASSERT_EQ(by_name.count("intake_fan_" + tag), 1u);
  const auto& temp = by_name["intake_temp_" + tag];
  EXPECT_EQ(temp.at("sensor"), tricky);
  // The labels the agent sent under these four names are replaced by the server's own values, so
  // an agent cannot file samples under another device or user.
  EXPECT_EQ(temp.at("vornal_deviceId"), device.id);
  EXPECT_EQ(temp.at("vornal_userId"), alice_);
  EXPECT_EQ(temp.at("instance"), "device");
  EXPECT_EQ(temp.at("job"), "vornal-agent");
  const auto& fan = by_name["intake_fan_" + tag];
  // An invalid label name costs only that label; its neighbour and the sample remain.
  EXPECT_EQ(fan.count("bad-name"), 0u);
  EXPECT_EQ(fan.at("k"), "v");
}

// Reports from two nodes of one blade reach separate processes at about the same time, and must
// lead to one chassis that both devices join.
TEST_F(IntakeBinaryTest, TwoProcessesMakeOneChassisPerBlade) {
  model::ChassisType type;
  type.id = "c0lrpqun8s3m99789sgg";
  type.type = "Blade";
  // The blade type is stored before either process starts, so it is there for the first report.
  ASSERT_TRUE(mongo::NewChassisTypesDAO(*f_.db)->Create(type).ok());
  // With two processes, a lock held in one process's memory could not keep the reports apart.
  const std::string first = Start();
  const std::string second = Start();
  SimulatedAgent one(first, alice_key_);
  SimulatedAgent other(second, alice_key_);

  // The race may not occur in a given round, so it is tried ten times, each with new devices and a
  // new blade.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    const std::string tag = vornal::testing::UniqueDatabaseName();
    // Both reports carry this same list, which is what marks the two nodes as belonging to one
    // blade.
    const std::vector<std::string> uuids = {"a-" + tag, "b-" + tag};
    const model::Device a = f_.NewDevice(alice_, {}, "race-a-" + tag);
    const model::Device b = f_.NewDevice(alice_, {}, "race-b-" + tag);
    const std::string blade =
        absl::StrCat(R"({"uuids": )", nlohmann::json(uuids).dump(), R"(, "stations": [1, 2]})");
    agent::v1::StoreRedfishComputerSystemRequest ra, rb;
    ra.set_agent_id(a.agent_id);
    *ra.mutable_computer_system() = BladeNodeReport(blade);
    rb.set_agent_id(b.agent_id);
    *rb.mutable_computer_system() = BladeNodeReport(blade);
    ::grpc::Status sa, sb;
    // Each thread writes its own status variable, and these are read only after both joins.
    std::thread ta([&] { sa = one.StoreRedfishComputerSystem(ra).status; });
    std::thread tb([&] { sb = other.StoreRedfishComputerSystem(rb).status; });
    ta.join();
    tb.join();
    ASSERT_TRUE(sa.ok()) << sa.error_message();
    ASSERT_TRUE(sb.ok()) << sb.error_message();

    dao::ChassisFilter filter;
    // The chassis is looked up by the blade's uuids under the key used in storage, so blades of
    // earlier rounds do not match.
    filter.fields[absl::StrCat("oem.", bitscope::kBladeVendorStoredOemKey, ".uuids")] = uuids;
    const absl::StatusOr<std::vector<model::Chassis>> made =
        f_.chasses->FindAllWhere(filter, dao::Projection());
    ASSERT_TRUE(made.ok()) << made.status();
    ASSERT_EQ(made->size(), 1u);
    // The OK statuses do not prove this: the handler only logs a failed chassis assignment and
    // goes on. The stored devices show that both really joined.
    EXPECT_EQ(f_.Stored(a.id).chassis_id, (*made)[0].id);
    EXPECT_EQ(f_.Stored(b.id).chassis_id, (*made)[0].id);
  }
}

}  // namespace
}  // namespace vornal::agentgrpcserver
