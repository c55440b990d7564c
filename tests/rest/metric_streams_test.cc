// The metric streams, the built-in dashboard and the readings behind them: the REST endpoint
// over the real user service, redis-server and a real VictoriaMetrics fed with samples at
// explicit times, driven by curl as the stream client.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/restendpoint/dashboard.h"
#include "cmd/api/restendpoint/duration.h"
#include "cmd/api/restendpoint/metric_readings.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/influx/influx_client.h"
#include "cmd/api/storage/influx/influx_metrics_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/hat_type.h"
#include "cmd/api/storage/victoria/new_victoria_metrics_dao.h"
#include "cmd/api/storage/victoria/victoria_metrics_dao.h"
#include "gtest/gtest.h"
#include "internal/grpc/call_context.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/loopback_http_server.h"
#include "pkg/log/log.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"
#include "tests/rest/scripted_metrics_dao.h"
#include "tests/rest/stream_client.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::resttest {
namespace {

using restendpoint::MetricReadings;
using restendpoint::ParseDuration;
using restendpoint::ScopeLabel;
using usergrpcservertest::ChassisFields;
using usergrpcservertest::PutChassis;
using usergrpcservertest::PutFacility;

// ---------------------------------------------------------------------------------------------
// The period's syntax.

TEST(StreamDuration, ParsesGoDurationsAndAnswersGoTexts) {
  // want is either a duration or an error, so one table covers both outcomes.
  struct Case {
    std::string name;
    std::string text;
    absl::StatusOr<absl::Duration> want;
  };
  // Wraps the text in the status code that the parser is expected to use, so a case fails on a
  // wrong code as well as on a wrong message.
  const auto invalid = [](const std::string& message) {
    return absl::StatusOr<absl::Duration>(absl::InvalidArgumentError(message));
  };
  // 1.5h is 90 minutes and 2h45m is 120 + 45 = 165. The two micro spellings are different UTF-8
  // characters that look alike. INT64_MAX nanoseconds is the longest value, and one nanosecond
  // more is an error instead of a wrapped number. A byte that is not valid UTF-8 is written as an
  // escape in the message.
  const std::vector<Case> cases = {
      {"plain seconds", "5s", absl::Seconds(5)},
      {"explicit plus", "+5s", absl::Seconds(5)},
      {"fraction", "1.5h", absl::Minutes(90)},
      {"several units", "2h45m", absl::Minutes(165)},
      {"milliseconds", "300ms", absl::Milliseconds(300)},
      {"micro sign", "1\xc2\xb5s", absl::Microseconds(1)},
      {"greek mu", "1\xce\xbcs", absl::Microseconds(1)},
      {"ascii u", "1us", absl::Microseconds(1)},
      {"fraction alone", ".5s", absl::Milliseconds(500)},
      {"zero without unit", "0", absl::ZeroDuration()},
      {"negative", "-1s", absl::Seconds(-1)},
      {"largest", "9223372036854775807ns", absl::Nanoseconds(INT64_MAX)},
      {"letters", "abc", invalid(R"(time: invalid duration "abc")")},
      {"no unit", "5", invalid(R"(time: missing unit in duration "5")")},
      {"unknown unit", "1x", invalid(R"(time: unknown unit "x" in duration "1x")")},
      {"overflow", "9223372036854775808ns",
       invalid(R"(time: invalid duration "9223372036854775808ns")")},
      {"sign alone", "-", invalid(R"(time: invalid duration "-")")},
      {"dot alone", ".s", invalid(R"(time: invalid duration ".s")")},
      {"quoted bytes", "1\xff", invalid(R"(time: unknown unit "\xff" in duration "1\xff")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<absl::Duration> got = ParseDuration(c.text);
    // The fatal check keeps the dereferences below valid: once the statuses are equal, got being
    // OK means that want holds a value too.
    ASSERT_EQ(got.status(), c.want.status());
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Read-outs over answers that the real store never gives, through the decorator.

class FixedAnswerStore {
 public:
  // The override gives the same answer to every range query whatever its text or scope, so the
  // real store underneath is not asked. The lambda holds its own copy of the answer.
  explicit FixedAnswerStore(dao::QueryValue answer) : scripted_(Real()) {
    scripted_.SetOverride([answer](const ScriptedMetricsDAO::RangeCall&)
                              -> std::optional<absl::StatusOr<dao::QueryValue>> {
      return absl::StatusOr<dao::QueryValue>(answer);
    });
  }
  // Each call makes a new reader over the same scripted answer, so a test can compare the maximum,
  // minimum and mean of one set of data.
  MetricReadings readings() { return MetricReadings(scripted_, log::Root()); }
  static dao::MetricsDAO& Real() {
    // Created on first use and deliberately not deleted, so the plain tests and the stream suite
    // can share it without depending on the order of destruction at exit.
    static dao::MetricsDAO* store =
        victoria::NewVictoriaMetricsDAO(
            *httpclient::Url::Parse("victoriametrics://" + testing::VictoriaUrl().substr(7) + "/"))
            .release();
    return *store;
  }

 private:
  ScriptedMetricsDAO scripted_;
};

// All samples get the same timestamp, so "last sample" in these tests means last in the vector. An
// empty device or sensor leaves that label out altogether, and an empty list of values gives a
// series without samples.
dao::SampleStream Series(const std::string& device, std::vector<double> values,
                         const std::string& sensor = "") {
  dao::SampleStream series;
  if (!device.empty()) series.metric["vornal_deviceId"] = device;
  if (!sensor.empty()) series.metric["sensor"] = sensor;
  for (double v : values) series.values.push_back({.timestamp_ms = 1, .value = v});
  return series;
}

// A count query is expected to give one series, so any further ones are ignored and not added up.
TEST(MetricReadings, CountsReadTheFirstSeriesOnlyAsAWholeNumber) {
  const grpc::CallContext ctx;
  const ScopeLabel scope{"vornal_deviceId", "d"};
  struct Case {
    std::string name;
    dao::QueryValue answer;
    absl::StatusOr<uint64_t> want;
  };
  // No series at all, or an answer that is not a matrix, reads as 0, but a first series without
  // samples is an error even when a later one has some. With 3 in the first series and 9 in the
  // second the result is 3, not 12. Fractions, negative numbers and NaN are refused, not rounded
  // or clamped.
  const std::vector<Case> cases = {
      {"no series", dao::Matrix{}, uint64_t{0}},
      {"a vector", dao::Vector{{.metric = {}, .point = {1, 7}}}, uint64_t{0}},
      {"a whole number", dao::Matrix{Series("a", {3})}, uint64_t{3}},
      {"first series counts", dao::Matrix{Series("a", {3}), Series("b", {9})}, uint64_t{3}},
      {"first series without samples", dao::Matrix{Series("a", {}), Series("b", {4})},
       absl::UnknownError("Expected 1 online memory values in query result, got none")},
      {"a fraction", dao::Matrix{Series("a", {12.5})},
       absl::InvalidArgumentError(
           "Failed parsing reading value 12.5 as an unsigned 64-bit integer")},
      {"negative", dao::Matrix{Series("a", {-1})},
       absl::InvalidArgumentError("Failed parsing reading value -1 as an unsigned 64-bit integer")},
      {"not a number", dao::Matrix{Series("a", {std::nan("")})},
       absl::InvalidArgumentError(
           "Failed parsing reading value NaN as an unsigned 64-bit integer")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedAnswerStore store(c.answer);
    EXPECT_EQ(store.readings().countConnectedMemoryBytes(ctx, scope), c.want);
  }
  // -2 passes here although the memory count above refuses -1, because cores are read into a
  // signed integer.
  FixedAnswerStore negative(dao::Matrix{Series("a", {-2})});
  EXPECT_EQ(negative.readings().countConnectedCores(ctx, scope), absl::StatusOr<int64_t>(-2))
      << "the cores count is signed";
  // The same rule as for memory, but the message has to name the cores.
  FixedAnswerStore empty_first(dao::Matrix{Series("a", {}), Series("b", {4})});
  EXPECT_EQ(empty_first.readings().countConnectedCores(ctx, scope).status().message(),
            "Expected 1 online cores values in query result, got none");
}

// For each device the maps keep one value, while the overall figure is worked out over all the
// samples, so the two can disagree.
TEST(MetricReadings, DeviceMapsKeepTheLastSampleAndTheOverallFigure) {
  const grpc::CallContext ctx;
  // The chassis id is part of the label's name and the value is just "1".
  const ScopeLabel scope{"vornal_chassisId_c", "1"};
  {
    SCOPED_TRACE("no series: no map, zero");
    FixedAnswerStore store(dao::Matrix{});
    // A missing map is kept apart from an empty one, which the next block gets. In the stream's
    // JSON the missing map becomes null.
    EXPECT_FALSE(store.readings().getCurrentTempsC(ctx, scope)->has_value());
    EXPECT_FALSE(store.readings().getMaxTempsC(ctx, scope)->by_device.has_value());
    EXPECT_EQ(store.readings().getMeanTempsC(ctx, scope)->overall, 0);
  }
  {
    SCOPED_TRACE("series without samples: an empty map");
    // The device has a series but no sample, so it gets no entry: the map exists and is empty.
    FixedAnswerStore store(dao::Matrix{Series("d", {})});
    const restendpoint::DeviceValues current = *store.readings().getCurrentTempsC(ctx, scope);
    ASSERT_TRUE(current.has_value());
    EXPECT_TRUE(current->empty());
    EXPECT_EQ(store.readings().getMinTempsC(ctx, scope)->overall, 0);
  }
  {
    SCOPED_TRACE("all negative: the maximum starts at 0");
    FixedAnswerStore store(dao::Matrix{Series("d", {-5, -3}), Series("e", {-8})});
    // The running maximum starts at 0, so readings of -5, -3 and -8 leave it there. The minimum
    // has no such floor and gives -8, and the mean is (-5 - 3 - 8) / 3 = -16 / 3.
    EXPECT_EQ(store.readings().getMaxTempsC(ctx, scope)->overall, 0);
    EXPECT_EQ(store.readings().getMinTempsC(ctx, scope)->overall, -8);
    EXPECT_EQ(store.readings().getMeanTempsC(ctx, scope)->overall, -16.0 / 3);
  }
  {
    SCOPED_TRACE("two series of one device: the later one's value, both in the figure");
    // The second series of "d" overwrites the first in the map, giving 40, but 60 still counts for
    // the overall maximum. The minimum is 1 and the mean is (60 + 40 + 1) / 3 = 101 / 3.
    FixedAnswerStore store(dao::Matrix{Series("d", {60}), Series("d", {40}), Series("", {1})});
    const restendpoint::DeviceValuesWithOverall max = *store.readings().getMaxTempsC(ctx, scope);
    EXPECT_EQ(max.by_device->at("d"), 40);
    EXPECT_EQ(max.by_device->at(""), 1) << "a series without the label goes under \"\"";
    EXPECT_EQ(max.overall, 60);
    EXPECT_EQ(store.readings().getMinTempsC(ctx, scope)->overall, 1);
    EXPECT_EQ(store.readings().getMeanTempsC(ctx, scope)->overall, 101.0 / 3);
  }
  {
    SCOPED_TRACE("first value: the first series with a sample");
    // The empty series is passed over and the first sample of the next one is taken: 7, although 9
    // is both later and larger.
    FixedAnswerStore store(dao::Matrix{Series("d", {}), Series("e", {7, 9})});
    EXPECT_EQ(*store.readings().getMaxTempC(ctx, scope), 7);
  }
  {
    SCOPED_TRACE("sensors: the last sample per sensor, others ignored");
    // The battery has samples 1 and 2, so 2 is kept. The "fan" series and the one without a sensor
    // label fit no field, and system has no series, so it stays at 0.
    FixedAnswerStore store(dao::Matrix{Series("d", {1, 2}, "battery"), Series("d", {3}, "input"),
                                       Series("d", {9}, "fan"), Series("d", {4})});
    const restendpoint::SensorValues sensors = *store.readings().getSixfabUpsHatCurrent(ctx, "d");
    EXPECT_EQ(sensors.battery, 2);
    EXPECT_EQ(sensors.input, 3);
    EXPECT_EQ(sensors.system, 0);
  }
}

// ---------------------------------------------------------------------------------------------
// Samples in the real store.

std::string Labels(const std::vector<std::pair<std::string, std::string>>& labels) {
  // Values are put between the quotes unescaped, so callers must not pass a quote, a backslash or
  // a line feed. A name of vornal_teamId with value t gives {vornal_teamId="t"}.
  std::vector<std::string> parts;
  for (const auto& [name, value] : labels) parts.push_back(absl::StrCat(name, "=\"", value, "\""));
  return "{" + absl::StrJoin(parts, ",") + "}";
}

// One Prometheus text line of an agent series (job="vornal-agent" added), `ago` before now.
std::string Sample(const std::string& name, std::vector<std::pair<std::string, std::string>> labels,
                   double value, absl::Duration ago) {
  // labels is taken by value, so adding the job leaves the caller's list as it was and the list
  // can be used again for the next sample.
  labels.emplace_back("job", "vornal-agent");
  // The third field is the sample's time in Unix milliseconds. Giving it explicitly lets a test
  // place a sample minutes in the past without waiting.
  return absl::StrCat(name, Labels(labels), " ", value, " ", absl::ToUnixMillis(absl::Now() - ago),
                      "\n");
}

// A device's whole set of size series, as one agent reports them.
std::string DeviceSizes(const std::vector<std::pair<std::string, std::string>>& scope,
                        const std::string& instance, int cores, double memory, double filesystem,
                        absl::Duration ago) {
  std::vector<std::pair<std::string, std::string>> labels = scope;
  labels.emplace_back("instance", instance);
  std::string text;
  // Each core becomes a series with a cpu label of its own, so the core count comes from the
  // number of series. With cores = 2 the labels are cpu="0" and cpu="1", and the sample's value of
  // 100 does not matter.
  for (int core = 0; core < cores; ++core) {
    std::vector<std::pair<std::string, std::string>> cpu = labels;
    cpu.emplace_back("cpu", std::to_string(core));
    cpu.emplace_back("mode", "user");
    text += Sample("node_cpu_seconds_total", cpu, 100, ago);
  }
  text += Sample("node_memory_MemTotal_bytes", labels, memory, ago);
  text += Sample("node_filesystem_size_bytes", labels, filesystem, ago);
  return text;
}

TEST(MetricReadingsWindow, CountsSamplesBetweenFiveAndAHalfMinutesAndHalfAMinuteAgo) {
  const grpc::CallContext ctx;
  MetricReadings readings(FixedAnswerStore::Real(), log::Root());
  struct Case {
    std::string name;
    absl::Duration ago;
    uint64_t want;
  };
  // The window runs from 330 s to 30 s ago. 40 and 290 fall inside it, 400 is too old and 10 is
  // too recent. Samples age while the test runs, and the ages leave room for that: 290 has 40 s to
  // spare before it drops out, and 10 has 20 s before it would come in.
  const std::vector<Case> cases = {
      {"10 s ago: hidden by the store's latency offset", absl::Seconds(10), 0},
      {"40 s ago", absl::Seconds(40), 1024},
      {"290 s ago", absl::Seconds(290), 1024},
      {"400 s ago: before the lookbehind", absl::Seconds(400), 0},
  };
  // The store outlives the test run, so a fresh prefix keeps samples of earlier runs out of the
  // results. The index then gives each case a device of its own.
  const std::string prefix = testing::UniqueDatabaseName();
  std::string text;
  for (size_t i = 0; i < cases.size(); ++i) {
    text += Sample("node_memory_MemTotal_bytes", {{"vornal_deviceId", prefix + std::to_string(i)}},
                   1024, cases[i].ago);
  }
  ImportPrometheusText(text);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(
        readings.countConnectedMemoryBytes(ctx, {"vornal_deviceId", prefix + std::to_string(i)}),
        absl::StatusOr<uint64_t>(cases[i].want));
  }
}

// ---------------------------------------------------------------------------------------------
// The streams over the REST endpoint.

class MetricStreamsTest : public ::testing::Test {
 protected:
  // All tests share the fixture, the scripted store and two servers over the same users, one with
  // a metrics store and one without. Tests stay apart through Reset and a new user in SetUp.
  static void SetUpTestSuite() {
    users_ = new testing::UserServiceFixture();
    // Wrapping the real store lets a test record its range queries, delay them or replace their
    // answers, while the remaining tests read real data.
    store_ = new ScriptedMetricsDAO(FixedAnswerStore::Real());
    rest_ = new RestServer(*users_, store_);
    no_store_ = new RestServer(*users_, nullptr);
  }
  static void TearDownTestSuite() {
    // The servers go first, since they work on the store and the users, and the rest follows in
    // the reverse order of creation.
    delete no_store_;
    delete rest_;
    delete store_;
    delete users_;
  }
  void SetUp() override {
    // The store is shared by the suite, so an override, a delay or recorded calls from an earlier
    // test would otherwise carry over into this one.
    store_->Reset();
    // A new user for each test starts with no devices and no open streams. The dashboard counts
    // and the limit on streams per user both rely on that.
    const testing::UserServiceFixture::NewUserResult user = users().NewUser("streams");
    caller_ = user.id;
    bearer_ = "Bearer " + rest().AccessToken(caller_);
  }

  static testing::UserServiceFixture& users() { return *users_; }
  static RestServer& rest() { return *rest_; }

  // The first object of the stream at `path` (period 1 s), or null with the failure recorded.
  nlohmann::json FirstObject(const std::string& path) {
    // The client is local, so the stream is closed on return and each call opens a new one. Asking
    // twice therefore gives two separate loads, not two objects of one stream.
    StreamClient client(rest().Url(path), bearer_);
    if (!client.WaitForLines(1, absl::Seconds(10))) {
      ADD_FAILURE() << "no object from " << path << ", status " << client.status();
      return nullptr;
    }
    EXPECT_EQ(client.status(), 200);
    EXPECT_EQ(client.Header("content-type"), "application/x-json-stream");
    return nlohmann::json::parse(client.Lines().front().text);
  }

  // A device of the caller's, with an agent when `agent` is set.
  model::Device NewDevice(const std::string& name, bool agent, const std::string& hat = "") {
    model::Device device;
    device.name = name;
    // The unique part keeps agents with the same device name apart between runs. Without an agent
    // the id stays empty, which the streams treat as a device that does not count.
    if (agent) device.agent_id = absl::StrCat("agent-", testing::UniqueDatabaseName(), "-", name);
    device.hat_id = hat;
    device.owner_user_id = caller_;
    device.created_by_user_id = caller_;
    // A fatal assertion needs a function that returns void, so a failure is only recorded here.
    // device.id is filled in by Create.
    const absl::Status created = users().stores().devices_dao->Create(device);
    EXPECT_TRUE(created.ok()) << created;
    return device;
  }
  void MarkOnline(const std::string& agent_id) {
    // The online mark is written straight to the state store with no tunnel behind it. That is
    // enough for the online counts, but such an agent cannot answer a request.
    ASSERT_TRUE(users().stores().state_dao->RenewAgentIsOnline("conn-" + agent_id, agent_id).ok());
  }

  static std::vector<std::string> Keys(const nlohmann::json& object) {
    // nlohmann::json keeps object keys sorted, so expected lists have to be in alphabetical order
    // whatever order the server sent. The order on the wire is checked separately against a raw
    // line.
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  }

  static testing::UserServiceFixture* users_;
  static ScriptedMetricsDAO* store_;
  static RestServer* rest_;
  static RestServer* no_store_;
  // Both are replaced in SetUp, so a token from one test is not used in the next.
  std::string caller_;
  std::string bearer_;
};

testing::UserServiceFixture* MetricStreamsTest::users_ = nullptr;
ScriptedMetricsDAO* MetricStreamsTest::store_ = nullptr;
RestServer* MetricStreamsTest::rest_ = nullptr;
RestServer* MetricStreamsTest::no_store_ = nullptr;

TEST_F(MetricStreamsTest, WithoutAMetricsStoreEveryStreamAnswers503AndTheDashboardIsServed) {
  // None of the "x" entities exists, yet the answer is 503 and not a lookup failure, so the
  // missing store is noticed before the entity is looked up.
  for (const std::string path : {"/v1/devices/x/metricsStream", "/v1/chasses/x/metricsStream",
                                 "/v1/facilities/x/metricsStream", "/v1/groups/x/metricsStream",
                                 "/v1/teams/x/metricsStream", "/v1/dashboards/1/metricsStream"}) {
    SCOPED_TRACE(path);
    const Answer answer = no_store_->Call("GET", path, bearer_);
    EXPECT_EQ(answer.status, 503);
    EXPECT_TRUE(absl::StrContains(answer.body, "No metrics store is defined")) << answer.body;
  }
  // The layout document is built in and needs no store, only its stream does.
  const Answer dashboard = no_store_->Call("GET", "/v1/dashboards/1", bearer_);
  EXPECT_EQ(dashboard.status, 200);
  // Without a token the answer is 403 even on the server that would otherwise say 503, so
  // authorization comes first.
  EXPECT_EQ(no_store_->Call("GET", "/v1/dashboards/1/metricsStream").status, 403)
      << "behind the gate";
}

TEST_F(MetricStreamsTest, BadPeriodsAnswer400WithTheParsersText) {
  struct Case {
    std::string query;
    std::string detail;
  };
  // The backslashes in the expected texts are real characters, because the message travels inside
  // a JSON string that escapes its quotes. Zero and negative periods parse without error and are
  // refused by a separate check with its own message.
  const std::vector<Case> cases = {
      {"duration=abc", R"(time: invalid duration \"abc\")"},
      {"duration=5", R"(time: missing unit in duration \"5\")"},
      {"duration=1x", R"(time: unknown unit \"x\" in duration \"1x\")"},
      {"duration=9223372036854775808ns", R"(time: invalid duration \"9223372036854775808ns\")"},
      {"duration=0", "A duration greater than zero is required"},
      {"duration=0s", "A duration greater than zero is required"},
      {"duration=-1s", "A duration greater than zero is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = rest().Call("GET", "/v1/dashboards/1/metricsStream?" + c.query, bearer_);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(absl::StrContains(answer.body, c.detail)) << answer.body;
  }
  // SetUp has emptied the record, so this covers all the cases above: the period is checked before
  // the store is asked for anything.
  EXPECT_TRUE(store_->Calls().empty()) << "no load ran";
}

TEST_F(MetricStreamsTest, TheFirstObjectComesAtOnceThenOnePerPeriod) {
  {
    SCOPED_TRACE("default period, 5 s");
    // An empty value counts as no value at all and gives the default period, not the parser's
    // error.
    StreamClient client(rest().Url("/v1/dashboards/1/metricsStream?duration="), bearer_);
    ASSERT_TRUE(client.WaitForLines(2, absl::Seconds(8)));
    const std::vector<StreamLine> lines = client.Lines();
    // At once and a period later; the bounds leave a loaded machine a late tick.
    EXPECT_LT(lines[0].arrived - client.HeadArrived(), std::chrono::seconds(2));
    const auto gap = lines[1].arrived - lines[0].arrived;
    EXPECT_GT(gap, std::chrono::seconds(4));
    EXPECT_LT(gap, std::chrono::milliseconds(6500));
  }
  {
    SCOPED_TRACE("the first of two values counts: 1m, not 2s");
    StreamClient client(rest().Url("/v1/dashboards/1/metricsStream?duration=1m&duration=2s"),
                        bearer_);
    ASSERT_TRUE(client.WaitForLines(1, absl::Seconds(5)));
    // If the second value were used, the next object would come after 2 s, inside this 2.5 s wait.
    // With one minute nothing arrives.
    EXPECT_FALSE(client.WaitForLines(2, absl::Seconds(2.5)));
  }
  // These are the percent-encoded micro sign, Greek mu and plus sign. A bare plus in a query would
  // be read as a space. All three periods are below a second and so are served at one second,
  // which puts the second object well inside the 5 s wait.
  for (const std::string period : {"1%C2%B5s", "1%CE%BCs", "%2B300ms"}) {
    SCOPED_TRACE(period);
    StreamClient client(rest().Url("/v1/dashboards/1/metricsStream?duration=" + period), bearer_,
                        /*http2=*/true);
    EXPECT_TRUE(client.WaitForLines(2, absl::Seconds(5)));
    EXPECT_EQ(client.status(), 200);
  }
}

TEST_F(MetricStreamsTest, AFailedLoadAnswers500BeforeTheFirstObjectAndEndsARunningStream) {
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  {
    SCOPED_TRACE("first load");
    // The id belongs to no device, so the very first load fails. Nothing has been sent by then, so
    // the status can still be 500, although the stream's content type is already set.
    StreamClient client(rest().Url("/v1/devices/nothing/metricsStream"), bearer_);
    ASSERT_TRUE(client.WaitForEnd(absl::Seconds(5)));
    EXPECT_EQ(client.status(), 500);
    EXPECT_EQ(client.Header("content-type"), "application/x-json-stream");
    EXPECT_TRUE(client.Lines().empty());
    EXPECT_TRUE(log->Contains("Failed loading device metrics"));
  }
  {
    SCOPED_TRACE("a later load");
    const model::Device device = NewDevice("later", true);
    StreamClient client(rest().Url("/v1/devices/" + device.id + "/metricsStream?duration=300ms"),
                        bearer_);
    // Two objects must be in before the store is made to fail, which makes sure that the 200 has
    // gone out. The 300 ms period is served at one second, so this takes about a second.
    ASSERT_TRUE(client.WaitForLines(2, absl::Seconds(5)));
    // From now on each query fails, so the next tick's load is the one that breaks. The override
    // can be set while the stream is running.
    store_->SetOverride(
        [](const ScriptedMetricsDAO::RangeCall&) -> std::optional<absl::StatusOr<dao::QueryValue>> {
          return absl::StatusOr<dao::QueryValue>(absl::UnavailableError("store down"));
        });
    ASSERT_TRUE(client.WaitForEnd(absl::Seconds(5)));
    // The status was sent with the first object and cannot be taken back, so a later failure shows
    // only as the end of the stream and in the log.
    EXPECT_EQ(client.status(), 200);
    for (const StreamLine& line : client.Lines()) {
      EXPECT_TRUE(nlohmann::json::parse(line.text).contains("deviceCount")) << "no error object";
    }
    EXPECT_TRUE(log->Contains("Failed querying metrics to count online cores"));
    EXPECT_TRUE(log->Contains("Failed counting online cores"));
  }
}

TEST_F(MetricStreamsTest, ANonFiniteReadingEndsTheStreamWithAnEncodingError) {
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  store_->SetOverride([](const ScriptedMetricsDAO::RangeCall& call)
                          -> std::optional<absl::StatusOr<dao::QueryValue>> {
    // nullopt means that the override has no answer for this query, so only the temperature is
    // replaced.
    if (!absl::StrContains(call.query, "node_hwmon_temp_celsius")) return std::nullopt;
    return absl::StatusOr<dao::QueryValue>(
        dao::Matrix{Series("d", {std::numeric_limits<double>::infinity()})});
  });
  const model::Device device = NewDevice("hot", false);
  StreamClient client(rest().Url("/v1/devices/" + device.id + "/metricsStream"), bearer_);
  // JSON has no way to write infinity, so the load succeeds but encoding the object fails. The
  // stream ends without sending a partial line.
  ASSERT_TRUE(client.WaitForEnd(absl::Seconds(5)));
  EXPECT_TRUE(client.Lines().empty());
  EXPECT_TRUE(log->Contains("Error encoding response"));
}

TEST_F(MetricStreamsTest, AClosedClientEndsTheStreamAtOnce) {
  // Requests are counted under the route's template, not the requested path, so the id stands here
  // as a placeholder.
  const std::string route = "/v1/dashboards/{id}/metricsStream";
  // Reads the sample count of the route's duration histogram straight from the server's registry.
  // A request is recorded there when it ends, so a rise of one means that one stream has finished.
  // It gives 0 as long as the route has no entry.
  const auto count = [&] {
    for (const prometheus::MetricFamily& family : rest().registry().Collect()) {
      if (family.name != "http_request_duration_secs") continue;
      for (const prometheus::ClientMetric& metric : family.metric) {
        if (metric.label.size() == 1 && metric.label[0].value == route) {
          return metric.histogram.sample_count;
        }
      }
    }
    return uint64_t{0};
  };
  for (const bool http2 : {false, true}) {
    SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
    // The histogram keeps growing over the whole suite, so each protocol is measured against its
    // own starting count.
    const uint64_t before = count();
    // With a period of 24 hours no second tick can fall into the test, so only the client's
    // leaving can end the stream.
    StreamClient client(rest().Url("/v1/dashboards/1/metricsStream?duration=24h"), bearer_, http2);
    ASSERT_TRUE(client.WaitForLines(1, absl::Seconds(5)));
    // Taken after the first object, when that load's queries are already recorded, so any increase
    // later would be a new load.
    const size_t loads = store_->Calls().size();
    client.Close();
    const absl::Time deadline = absl::Now() + absl::Seconds(1);
    while (count() == before && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(10));
    EXPECT_EQ(count(), before + 1) << "the stream ended within a second, observed once";
    EXPECT_EQ(store_->Calls().size(), loads) << "no load after the client left";
  }
}

TEST_F(MetricStreamsTest, ALoadSlowerThanThePeriodIsFollowedAtOnceNeverByABurst) {
  // Served at the shortest period, 1 s, which the load outlasts.
  store_->SetDelay(absl::Milliseconds(1300));
  StreamClient client(rest().Url("/v1/dashboards/1/metricsStream?duration=250ms"), bearer_);
  ASSERT_TRUE(client.WaitForLines(4, absl::Seconds(10)));
  const std::vector<StreamLine> lines = client.Lines();
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto gap = lines[i].arrived - lines[i - 1].arrived;
    EXPECT_GT(gap, std::chrono::milliseconds(1200)) << "no burst of queued ticks";
    EXPECT_LT(gap, std::chrono::milliseconds(1900)) << "the next load starts at once";
  }
}

TEST_F(MetricStreamsTest, DeviceObjectsCarryTheirAgentSizesAndTemperature) {
  // The three states that matter: an agent marked online, an agent without the mark, and no agent
  // at all.
  const model::Device online = NewDevice("online", true);
  const model::Device offline = NewDevice("offline", true);
  const model::Device no_agent = NewDevice("no-agent", false);
  MarkOnline(online.agent_id);
  // Samples 60 s old lie well inside the window that the readings look at, which leaves out the
  // latest 30 s.
  ImportPrometheusText(
      DeviceSizes({{"vornal_deviceId", online.id}}, "online", 4, 2048, 8192, absl::Seconds(60)) +
      Sample("node_hwmon_temp_celsius", {{"vornal_deviceId", online.id}, {"sensor", "a"}}, 41.5,
             absl::Seconds(60)));

  const nlohmann::json object = FirstObject("/v1/devices/" + online.id + "/metricsStream");
  // The UPS HAT fields are there even though this device has no HAT, so a client always gets the
  // same set of keys and reads 0 where there is no reading.
  EXPECT_EQ(Keys(object), (std::vector<std::string>{"deviceCount",
                                                    "maxTempC",
                                                    "onlineCoresCount",
                                                    "onlineDeviceCount",
                                                    "onlineFilesystemBytes",
                                                    "onlineMemoryBytes",
                                                    "sixfabUpsHatBatteryCurrent",
                                                    "sixfabUpsHatBatteryHealth",
                                                    "sixfabUpsHatBatteryLevel",
                                                    "sixfabUpsHatBatteryPower",
                                                    "sixfabUpsHatBatteryTempC",
                                                    "sixfabUpsHatBatteryVoltage",
                                                    "sixfabUpsHatFanSpeed",
                                                    "sixfabUpsHatInputCurrent",
                                                    "sixfabUpsHatInputPower",
                                                    "sixfabUpsHatInputTempC",
                                                    "sixfabUpsHatInputVoltage",
                                                    "sixfabUpsHatSystemCurrent",
                                                    "sixfabUpsHatSystemPower",
                                                    "sixfabUpsHatSystemTempC",
                                                    "sixfabUpsHatSystemVoltage",
                                                    "sixfabUpsHatWorkingMode"}));
  EXPECT_EQ(object["deviceCount"], 1);
  EXPECT_EQ(object["onlineDeviceCount"], 1);
  EXPECT_EQ(object["onlineCoresCount"], 4);
  EXPECT_EQ(object["onlineMemoryBytes"], 2048);
  EXPECT_EQ(object["onlineFilesystemBytes"], 8192);
  EXPECT_EQ(object["maxTempC"], 41.5);

  EXPECT_EQ(FirstObject("/v1/devices/" + offline.id + "/metricsStream")["onlineDeviceCount"], 0);
  const nlohmann::json without = FirstObject("/v1/devices/" + no_agent.id + "/metricsStream");
  // deviceCount counts agents, so a device without one gives 0, while the offline device above
  // still has an agent to count.
  EXPECT_EQ(without["deviceCount"], 0);
  const std::vector<ScriptedMetricsDAO::RangeCall> calls = store_->CallsScopedTo(no_agent.id);
  // One query for each of the figures taken from the store: cores, memory, filesystem and
  // temperature. The device counts do not come from it.
  ASSERT_EQ(calls.size(), 4u) << "the readings still run, scoped by the device";
  for (const ScriptedMetricsDAO::RangeCall& call : calls) {
    EXPECT_EQ(call.label_name, "vornal_deviceId");
    // The range starts 30 s back and leaves its end and step to the store.
    EXPECT_EQ(call.start, "-30s");
    EXPECT_EQ(call.end, "");
    EXPECT_EQ(call.step, "");
    EXPECT_TRUE(absl::StrContains(call.query, R"(job="vornal-agent")")) << call.query;
  }
}

TEST_F(MetricStreamsTest, OnlyASixfabUpsHatAddsItsReadings) {
  // Stores a HAT of the given type and creator and returns its id. The last type is used twice, so
  // creating it a second time may fail, and that status is dropped.
  const auto hat_of = [&](const std::string& type, const std::string& creator) {
    model::HatType hat_type;
    hat_type.id = type;
    hat_type.model = "UPS";
    (void)users().stores().hat_types_dao->Create(hat_type);  // the catalogue's, once
    model::Hat hat;
    hat.hat_type_id = type;
    hat.created_by_user_id = creator;
    const absl::Status created = users().stores().hats_dao->Create(hat);
    EXPECT_TRUE(created.ok()) << created;
    return hat.id;
  };
  const std::string other = users().NewUser("other-hats").id;
  struct Case {
    std::string name;
    std::string type;
    std::string creator;
  };
  // Each case misses in one respect only: the type's id, its letter case or the HAT's creator. The
  // last one shows that the HAT is read with the caller's rights.
  for (const Case& c : std::vector<Case>{
           {"another type", "c22b9mqo5ld9h3po1jcX", caller_},
           {"the type in other case", "C22B9MQO5LD9H3PO1JCG", caller_},
           {"another user's HAT", restendpoint::kSixfabUpsHatTypeID, other},
       }) {
    SCOPED_TRACE(c.name);
    // "another type" and "another user's HAT" are both cut to "anoth", so two devices share a
    // name. That does no harm, since they are told apart by id.
    const model::Device device =
        NewDevice("hat-" + c.name.substr(0, 5), false, hat_of(c.type, c.creator));
    const nlohmann::json object = FirstObject("/v1/devices/" + device.id + "/metricsStream");
    EXPECT_EQ(object["sixfabUpsHatWorkingMode"], 0);
    // Four queries are the basic readings that every device gets, so a fifth would mean that the
    // HAT was taken for a UPS.
    EXPECT_EQ(store_->CallsScopedTo(device.id).size(), 4u) << "no UPS HAT query";
  }

  const model::Device ups =
      NewDevice("ups", false, hat_of(restendpoint::kSixfabUpsHatTypeID, caller_));
  // Only battery and input have a current series. The missing system sensor must read as 0 and not
  // fail the load. Fan speed and working mode carry no sensor label, as they are single values.
  ImportPrometheusText(
      Sample("node_hwmon_sixfab_current",
             {{"vornal_deviceId", ups.id}, {"device", "ups-hat"}, {"sensor", "battery"}}, 1.25,
             absl::Seconds(60)) +
      Sample("node_hwmon_sixfab_current",
             {{"vornal_deviceId", ups.id}, {"device", "ups-hat"}, {"sensor", "input"}}, 2.5,
             absl::Seconds(60)) +
      Sample("node_hwmon_sixfab_fan_speed", {{"vornal_deviceId", ups.id}, {"device", "ups-hat"}},
             1200, absl::Seconds(60)) +
      Sample("node_hwmon_sixfab_working_mode", {{"vornal_deviceId", ups.id}, {"device", "ups-hat"}},
             3, absl::Seconds(60)));
  const nlohmann::json object = FirstObject("/v1/devices/" + ups.id + "/metricsStream");
  EXPECT_EQ(object["sixfabUpsHatBatteryCurrent"], 1.25);
  EXPECT_EQ(object["sixfabUpsHatInputCurrent"], 2.5);
  EXPECT_EQ(object["sixfabUpsHatSystemCurrent"], 0);
  EXPECT_EQ(object["sixfabUpsHatFanSpeed"], 1200);
  EXPECT_EQ(object["sixfabUpsHatWorkingMode"], 3);
  // The four basic readings plus eight for the HAT: current, voltage, power, temperature, fan
  // speed, battery health, battery level and working mode.
  EXPECT_EQ(store_->CallsScopedTo(ups.id).size(), 12u);
}

TEST_F(MetricStreamsTest, ChassisObjectsCountTheTreesAgentsAndTemperatures) {
  const model::Device online = NewDevice("c-online", true);
  const model::Device offline = NewDevice("c-offline", true);
  const model::Device no_agent = NewDevice("c-none", false);
  MarkOnline(online.agent_id);
  // The online device sits in the root and the other two in the child, so the expected count of 2
  // is reached only if the walk goes down a level. The device without an agent is left out of it.
  const model::Chassis root =
      PutChassis(users(), {.name = "root", .owner_user = caller_, .devices = {online.id}});
  const model::Chassis child = PutChassis(users(), {.name = "child",
                                                    .owner_user = caller_,
                                                    .parent = root.id,
                                                    .devices = {offline.id, no_agent.id}});
  // The walk follows child_chassis_ids, which can name the child only once it has been created, so
  // the root is stored first and linked afterwards.
  model::Chassis linked = *users().stores().chasses_dao->FindByID(root.id);
  linked.child_chassis_ids = {child.id};
  ASSERT_TRUE(users().stores().chasses_dao->Update(linked).ok());

  const std::string scope = "vornal_chassisId_" + root.id;
  // Two samples of one device, the older 40 and the newer 50, give a maximum of 50, a minimum of
  // 40, a mean of (40 + 50) / 2 = 45 and a current value of 50.
  ImportPrometheusText(
      Sample("node_hwmon_temp_celsius", {{scope, "1"}, {"vornal_deviceId", online.id}}, 40,
             absl::Seconds(200)) +
      Sample("node_hwmon_temp_celsius", {{scope, "1"}, {"vornal_deviceId", online.id}}, 50,
             absl::Seconds(100)));
  const nlohmann::json object = FirstObject("/v1/chasses/" + root.id + "/metricsStream");
  EXPECT_EQ(Keys(object), (std::vector<std::string>{
                              "currentTempsByDeviceC", "deviceCount", "maxTempC",
                              "maxTempsByDeviceC", "meanTempC", "meanTempsByDeviceC", "minTempC",
                              "minTempsByDeviceC", "onlineCoresCount", "onlineDeviceCount",
                              "onlineFilesystemBytes", "onlineMemoryBytes"}));
  EXPECT_EQ(object["deviceCount"], 2);
  EXPECT_EQ(object["onlineDeviceCount"], 1);
  EXPECT_EQ(object["maxTempC"], 50);
  EXPECT_EQ(object["minTempC"], 40);
  EXPECT_EQ(object["meanTempC"], 45);
  EXPECT_EQ(object["maxTempsByDeviceC"][online.id], 50);
  EXPECT_EQ(object["minTempsByDeviceC"][online.id], 40);
  EXPECT_EQ(object["currentTempsByDeviceC"][online.id], 50);
  // "1" is the label value of every chassis query, so this picks out the chassis readings and
  // checks that each one names the root and not the child.
  for (const ScriptedMetricsDAO::RangeCall& call : store_->CallsScopedTo("1")) {
    EXPECT_EQ(call.label_name, scope);
  }

  {
    SCOPED_TRACE("a loop A <-> B completes, each looked up once");
    model::Chassis looped = *users().stores().chasses_dao->FindByID(child.id);
    // The child now names the root as its own child. A walk that did not remember where it had
    // been would never finish, or would count the devices again, so the count has to stay at 2.
    looped.child_chassis_ids = {root.id};
    ASSERT_TRUE(users().stores().chasses_dao->Update(looped).ok());
    users().counting().ResetCounts();
    const nlohmann::json again = FirstObject("/v1/chasses/" + root.id + "/metricsStream");
    EXPECT_EQ(again["deviceCount"], 2);
  }
  {
    SCOPED_TRACE("no temperature series: null maps, zero figures; two agents of one device");
    // The same device is listed twice. It counts twice in deviceCount, but its agent is online
    // only once.
    const model::Chassis empty = PutChassis(
        users(), {.name = "empty", .owner_user = caller_, .devices = {online.id, online.id}});
    const nlohmann::json none = FirstObject("/v1/chasses/" + empty.id + "/metricsStream");
    EXPECT_EQ(none["deviceCount"], 2);
    EXPECT_EQ(none["onlineDeviceCount"], 1);
    EXPECT_TRUE(none["currentTempsByDeviceC"].is_null());
    EXPECT_TRUE(none["minTempsByDeviceC"].is_null());
    EXPECT_EQ(none["maxTempC"], 0);
  }
  {
    SCOPED_TRACE("an unreadable device in the tree ends the stream before its first object");
    const std::string other = users().NewUser("chassis-other").id;
    // The device belongs to another user, while the chassis that lists it belongs to the caller.
    // The load fails as a whole and does not skip the device or give a smaller count.
    model::Device foreign;
    foreign.name = "foreign";
    foreign.owner_user_id = other;
    foreign.created_by_user_id = other;
    ASSERT_TRUE(users().stores().devices_dao->Create(foreign).ok());
    const model::Chassis mixed =
        PutChassis(users(), {.name = "mixed", .owner_user = caller_, .devices = {foreign.id}});
    StreamClient client(rest().Url("/v1/chasses/" + mixed.id + "/metricsStream"), bearer_);
    ASSERT_TRUE(client.WaitForEnd(absl::Seconds(5)));
    EXPECT_EQ(client.status(), 500);
    EXPECT_TRUE(client.Lines().empty());
  }
}

TEST_F(MetricStreamsTest, ADeepChassisChainIsWalkedToItsEnd) {
  // Every FindChassis climbs the chassis's ancestry, so a walk of a chain costs its depth
  // squared in lookups: 300 levels keep the run at a few seconds.
  constexpr int kDepth = 300;
  const model::Device device = NewDevice("deep", true);
  std::string below;
  // Built bottom up, so that each chassis names the one below it.
  for (int level = 0; level < kDepth; ++level) {
    model::Chassis chassis;
    chassis.name = "level";
    chassis.type = "Rack";
    chassis.owner_user_id = caller_;
    chassis.created_by_user_id = caller_;
    // Only the lowest chassis holds the device, so the count of 1 at the end can only come from a
    // walk through all 300 levels.
    if (level == 0) chassis.device_ids = {device.id};
    if (!below.empty()) chassis.child_chassis_ids = {below};
    ASSERT_TRUE(users().stores().chasses_dao->Create(chassis).ok());
    below = chassis.id;
  }
  // After the loop, below is the id of the last chassis created, which is the top of the chain.
  StreamClient client(rest().Url("/v1/chasses/" + below + "/metricsStream"), bearer_);
  ASSERT_TRUE(client.WaitForLines(1, absl::Seconds(60)));
  EXPECT_EQ(nlohmann::json::parse(client.Lines().front().text)["deviceCount"], 1);
}

TEST_F(MetricStreamsTest, EntityObjectsSumTheirScopesReadings) {
  const std::string group = users().NewGroup(caller_);
  const std::string team = users().NewTeam(caller_);
  const std::string stale_group = users().NewGroup(caller_);
  const model::Facility facility = PutFacility(users(), "site", caller_);
  std::string text;
  // Three instances with 2 cores, 1000 bytes of memory and 5000 of filesystem give 6, 3000 and
  // 15000. Each series carries both the group's and the facility's label, so both streams see the
  // same sizes.
  for (int i = 0; i < 3; ++i) {
    const std::string name = absl::StrCat(group, "-d", i);
    text += DeviceSizes({{"vornal_groupId", group}, {"vornal_facilityId", facility.id}}, name, 2,
                        1000, 5000, absl::Seconds(60));
  }
  text += DeviceSizes({{"vornal_teamId", team}}, team + "-t", 1, 7, 9, absl::Seconds(60));
  // Seven minutes is 420 s, beyond the 330 s that the readings reach back, so this group has data
  // in the store but nothing that counts.
  text +=
      DeviceSizes({{"vornal_groupId", stale_group}}, stale_group + "-s", 1, 7, 9, absl::Minutes(7));
  ImportPrometheusText(text);

  const std::vector<std::string> keys = {"deviceCount", "onlineCoresCount", "onlineDeviceCount",
                                         "onlineFilesystemBytes", "onlineMemoryBytes"};
  {
    SCOPED_TRACE("the line's bytes");
    StreamClient client(rest().Url("/v1/groups/" + group + "/metricsStream"), bearer_);
    ASSERT_TRUE(client.WaitForLines(1, absl::Seconds(10)));
    // The raw text is compared, which fixes the order of the keys and the absence of spaces. The
    // parsed comparison below would not notice a change in either.
    EXPECT_EQ(client.Lines().front().text,
              R"({"deviceCount":3,"onlineCoresCount":6,"onlineDeviceCount":3,)"
              R"("onlineFilesystemBytes":15000,"onlineMemoryBytes":3000})");
  }
  const nlohmann::json of_group = FirstObject("/v1/groups/" + group + "/metricsStream");
  EXPECT_EQ(Keys(of_group), keys);
  EXPECT_EQ(of_group, nlohmann::json::parse(R"({"deviceCount":3,"onlineCoresCount":6,
      "onlineDeviceCount":3,"onlineFilesystemBytes":15000,"onlineMemoryBytes":3000})"));
  const nlohmann::json of_facility =
      FirstObject("/v1/facilities/" + facility.id + "/metricsStream");
  // The sizes are the group's, since the samples are shared, but both device counts are expected
  // to stay 0 for a facility.
  EXPECT_EQ(of_facility, nlohmann::json::parse(R"({"deviceCount":0,"onlineCoresCount":6,
      "onlineDeviceCount":0,"onlineFilesystemBytes":15000,"onlineMemoryBytes":3000})"));
  const nlohmann::json of_team = FirstObject("/v1/teams/" + team + "/metricsStream");
  EXPECT_EQ(of_team["deviceCount"], 1) << "the group's devices count for no team";
  EXPECT_EQ(of_team["onlineMemoryBytes"], 7);
  const nlohmann::json stale = FirstObject("/v1/groups/" + stale_group + "/metricsStream");
  EXPECT_EQ(stale["deviceCount"], 0) << "devices silent for seven minutes";

  const std::string stranger = users().NewUser("stranger").id;
  const std::string foreign_team = users().NewTeam(stranger);
  // One team exists but belongs to someone else, and the facility does not exist at all. Both end
  // the same way, without an object.
  for (const std::string& path : {"/v1/teams/" + foreign_team + "/metricsStream",
                                  std::string("/v1/facilities/nothing/metricsStream")}) {
    SCOPED_TRACE(path);
    StreamClient client(rest().Url(path), bearer_);
    ASSERT_TRUE(client.WaitForEnd(absl::Seconds(5)));
    EXPECT_EQ(client.status(), 500);
    EXPECT_TRUE(client.Lines().empty());
  }
}

TEST_F(MetricStreamsTest, TheDashboardDocumentIsTheBuiltInLayout) {
  const Answer answer = rest().Call("GET", "/v1/dashboards/1", bearer_);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.Header("content-type"), "application/json");
  // The whole body is compared byte for byte, including key order, empty query lists and the line
  // feed at the end, so any change to the layout has to be made here as well.
  EXPECT_EQ(
      answer.body,
      R"({"dashboard":{"id":"1","rows":[)"
      R"({"name":"Status","panels":[{"name":"Agents","queries":[)"
      R"({"name":"agentCount","query":"{{$agentCount}}"},)"
      R"({"name":"offlineAgentCount","query":"{{$offlineAgentCount}}"}]}]},)"
      R"({"name":"Performance","panels":[{"name":"IOPS","queries":[]},)"
      R"({"name":"Throughput","queries":[]},{"name":"Read/Write","queries":[]},)"
      R"({"name":"CPU Load","queries":[]}]},)"
      R"({"name":"Capacity","panels":[)"
      R"({"name":"Agents","queries":[{"name":"onlineAgentCount","query":"{{$onlineAgentCount}}"}]},)"
      R"({"name":"Cores","queries":[{"name":"onlineCoresCount","query":"{{$onlineCoresCount}}"}]},)"
      R"({"name":"Memory","queries":[{"name":"onlineMemoryCount","query":"{{$onlineMemoryCount}}"}]},)"
      R"({"name":"Storage","queries":[{"name":"onlineStorageCount","query":"{{$onlineStorageCount}}"}]}]}]}})"
      "\n");

  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  // The id is compared as text, so "01" is not the dashboard "1".
  for (const std::string id : {"2", "01", "dashboard"}) {
    SCOPED_TRACE(id);
    const Answer missing = rest().Call("GET", "/v1/dashboards/" + id, bearer_);
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(absl::StrContains(missing.body, "Record not found")) << missing.body;
    EXPECT_TRUE(log->Contains("Request for non-existent dashboard"));
    EXPECT_TRUE(log->Contains("id=" + id));
  }
}

TEST_F(MetricStreamsTest, TheDashboardStreamCountsTheCallersOwnDevices) {
  // A user without devices still gets a complete object with zeros, not an error or missing keys.
  const nlohmann::json nothing = FirstObject("/v1/dashboards/1/metricsStream");
  EXPECT_EQ(Keys(nothing),
            (std::vector<std::string>{"deviceCount", "onlineCoresCount", "onlineDeviceCount",
                                      "onlineFilesystemBytes", "onlineMemoryBytes"}));
  EXPECT_EQ(nothing["onlineDeviceCount"], 0);

  const model::Device online = NewDevice("dash-online", true);
  NewDevice("dash-offline", true);
  NewDevice("dash-none", false);
  MarkOnline(online.agent_id);
  const std::string group = users().NewGroup(caller_);
  // Created by the caller but owned by a group. It is online and has samples, so a count that went
  // by creator instead of owner would show up in the result below.
  model::Device grouped;
  grouped.name = "dash-group";
  grouped.agent_id = "agent-" + testing::UniqueDatabaseName();
  grouped.owner_group_id = group;
  grouped.created_by_user_id = caller_;
  ASSERT_TRUE(users().stores().devices_dao->Create(grouped).ok());
  MarkOnline(grouped.agent_id);
  // Only the first set carries the caller's own label. If the group's set were added, the cores
  // would be 2 + 8 = 10 and not 2.
  ImportPrometheusText(
      DeviceSizes({{"vornal_userId", caller_}}, caller_ + "-a", 2, 100, 200, absl::Seconds(60)) +
      DeviceSizes({{"vornal_groupId", group}}, caller_ + "-g", 8, 1, 1, absl::Seconds(60)));

  const nlohmann::json one = FirstObject("/v1/dashboards/1/metricsStream");
  // One device out of four: the offline agent, the device without an agent and the group's device
  // are all left out.
  EXPECT_EQ(one, nlohmann::json::parse(R"({"deviceCount":1,"onlineCoresCount":2,
      "onlineDeviceCount":1,"onlineFilesystemBytes":200,"onlineMemoryBytes":100})"));
  // The stream does not look at the dashboard's id, unlike the document, which answers 404 for an
  // unknown one.
  EXPECT_EQ(FirstObject("/v1/dashboards/7/metricsStream"), one) << "any id, the same object";
}

TEST_F(MetricStreamsTest, AStoreWithoutRangeQueriesEndsEveryStreamBeforeItsFirstObject) {
  // InfluxDB 2 on loopback: the store writes there and offers no reads at all.
  httpclient::LoopbackHttpServer influx([](const httpclient::ReceivedRequest&) {
    return httpclient::CannedResponse{204, "No Content", {}, ""};
  });
  influx::InfluxMetricsDAO store(
      std::make_unique<influx::InfluxClient>(*httpclient::Url::Parse(influx.BaseUrl()), "token"),
      "org");
  // Declared after the store and the loopback server, so it is destroyed before them and does not
  // outlive what it uses.
  RestServer with_influx(users(), &store);
  const model::Device device = NewDevice("influx", true);
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  StreamClient client(with_influx.Url("/v1/devices/" + device.id + "/metricsStream"), bearer_);
  ASSERT_TRUE(client.WaitForEnd(absl::Seconds(5)));
  EXPECT_EQ(client.status(), 500);
  EXPECT_TRUE(client.Lines().empty());
  EXPECT_TRUE(log->Contains("Failed loading device metrics"));
}

TEST_F(MetricStreamsTest, LiveMetricsOfADeviceThatCannotAnswerAre503WithoutATunnelRequest) {
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  // One device has no agent to ask, and the other has one that is not marked online. Both have to
  // be settled without sending anything.
  const model::Device no_agent = NewDevice("live-none", false);
  const model::Device offline = NewDevice("live-offline", true);
  for (const model::Device& device : {no_agent, offline}) {
    SCOPED_TRACE(device.name);
    const absl::Time asked = absl::Now();
    // No metrics store on this server: the route does not need one.
    const Answer answer = no_store_->Call("GET", "/v1/devices/" + device.id + "/metrics", bearer_);
    EXPECT_EQ(answer.status, 503);
    EXPECT_TRUE(absl::StrContains(answer.body, "Device is not online")) << answer.body;
    EXPECT_LT(absl::Now() - asked, absl::Milliseconds(1500)) << "no wait for an agent";
  }
  // Log lines of a tunnel request would carry this name. Its absence shows that the answer came
  // from the stored state alone and not from a quick failure of the tunnel.
  EXPECT_FALSE(log->Contains("TunnelSendRecv()"));

  const std::string stranger = users().NewUser("live-stranger").id;
  model::Device foreign;
  foreign.name = "live-foreign";
  foreign.agent_id = "agent-" + testing::UniqueDatabaseName();
  foreign.owner_user_id = stranger;
  foreign.created_by_user_id = stranger;
  ASSERT_TRUE(users().stores().devices_dao->Create(foreign).ok());
  // A device of another user and one that does not exist give the same answer, so the caller
  // cannot tell from it whether an id is in use.
  for (const std::string& id : {foreign.id, std::string("nothing")}) {
    SCOPED_TRACE(id);
    const Answer answer = no_store_->Call("GET", "/v1/devices/" + id + "/metrics", bearer_);
    EXPECT_EQ(answer.status, 500) << "never 404 or 403";
    EXPECT_TRUE(absl::StrContains(answer.body, "An internal error has occurred")) << answer.body;
    EXPECT_TRUE(log->Contains("Failed looking up device"));
    EXPECT_TRUE(log->Contains("device=" + id));
  }
}

// A period below a second is served at a second, the first object still at once: a stream
// cannot keep the timer thread and the store busy back to back.
TEST_F(MetricStreamsTest, PeriodsBelowASecondAreServedAtASecond) {
  StreamClient client(rest().Url("/v1/dashboards/1/metricsStream?duration=1ns"), bearer_);
  ASSERT_TRUE(client.WaitForLines(1, absl::Seconds(5)));
  EXPECT_LT(client.Lines()[0].arrived - client.HeadArrived(), std::chrono::milliseconds(500));
  // Objects are due at about 0, 1, 2 and 3 s, so four are expected by now. The bounds of 3 and 5
  // allow for one late or one early tick.
  absl::SleepFor(absl::Milliseconds(3500));
  const std::vector<StreamLine> lines = client.Lines();
  EXPECT_GE(lines.size(), 3u);
  EXPECT_LE(lines.size(), 5u) << "about one object a second";
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_GT(lines[i].arrived - lines[i - 1].arrived, std::chrono::milliseconds(700));
  }
}

// One user holds at most 100 streams open in the process; the next answers 429 while other
// users still open theirs, and a place comes free when a stream ends.
TEST_F(MetricStreamsTest, TheHundredAndFirstStreamOfOneUserAnswers429) {
  // Each stream sends its first object and then stays open and idle for the rest of the test,
  // since its next tick is 24 hours away. Keeping the clients in the vector keeps their places
  // taken.
  std::vector<std::unique_ptr<StreamClient>> streams;
  for (int i = 0; i < 100; ++i) {
    streams.push_back(std::make_unique<StreamClient>(
        rest().Url("/v1/dashboards/1/metricsStream?duration=24h"), bearer_));
  }
  // The first object shows that the server has admitted the stream. Without this wait the next
  // request could arrive before all 100 places were taken.
  for (const std::unique_ptr<StreamClient>& stream : streams) {
    ASSERT_TRUE(stream->WaitForLines(1, absl::Seconds(30))) << stream->status();
  }
  // This goes to another route and to a device that does not exist, yet the answer is 429. The
  // limit therefore spans the stream routes and is checked before the device is looked up.
  const Answer refused = rest().Call("GET", "/v1/devices/x/metricsStream?duration=24h", bearer_);
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(absl::StrContains(refused.body, "Too many open metric streams")) << refused.body;

  const testing::UserServiceFixture::NewUserResult other = users().NewUser("other-streams");
  StreamClient beside(rest().Url("/v1/dashboards/1/metricsStream?duration=24h"),
                      "Bearer " + rest().AccessToken(other.id));
  EXPECT_TRUE(beside.WaitForLines(1, absl::Seconds(10)));
  EXPECT_EQ(beside.status(), 200);

  streams.back()->Close();
  streams.pop_back();
  bool reopened = false;
  // The server notices a closed connection a little later, so the first tries may still be
  // refused. Each refused client is gone before the next try.
  for (int i = 0; i < 50 && !reopened; ++i) {
    StreamClient again(rest().Url("/v1/dashboards/1/metricsStream?duration=24h"), bearer_);
    reopened = again.WaitForLines(1, absl::Seconds(5));
    if (!reopened) absl::SleepFor(absl::Milliseconds(100));
  }
  EXPECT_TRUE(reopened) << "the place of the closed stream came free";
}

}  // namespace
}  // namespace vornal::resttest
