// The VictoriaMetrics store against a real victoria-metrics server.
//
// The server takes timestamps for imported Prometheus text from the "timestamp" URL
// parameter, which the store keeps from its setting; so each store below writes at a time
// of its own, well in the past (queries do not see the last 30 seconds).

#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/victoria/new_victoria_metrics_dao.h"
#include "cmd/api/storage/victoria/victoria_metrics_dao.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/grpc/call_context.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/loopback_http_server.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"
#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::victoria {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// "127.0.0.1:PORT" of the shared server.
std::string VictoriaHostPort() {
  std::string url = testing::VictoriaUrl();
  return url.substr(url.find("://") + 3);
}

// The parameter is in milliseconds, so 1700000000 is sent as 1700000000000. The time is fixed in
// the store's address, so each instant needs a store of its own.
std::unique_ptr<VictoriaMetricsDAO> StoreWritingAt(std::int64_t unix_seconds) {
  return NewVictoriaMetricsDAO(*httpclient::Url::Parse(
      absl::StrCat("victoriametrics://", VictoriaHostPort(), "/?timestamp=", unix_seconds * 1000)));
}

// The server keeps fresh samples in memory for a while before searches can find them; this makes
// them visible at once. A failed ASSERT here returns from this function only, not from its caller.
void ForceFlush() {
  httpclient::Request request;
  request.url = *httpclient::Url::Parse(testing::VictoriaUrl() + "/internal/force_flush");
  const absl::StatusOr<httpclient::Response> response = httpclient::Client().Do(request);
  ASSERT_TRUE(response.ok()) << response.status();
  ASSERT_EQ(response->status_code, 200);
}

// The family starts without metrics; AddMetric fills it according to the type set here.
agent::v1::MetricFamily Family(const std::string& name, agent::v1::MetricType type) {
  agent::v1::MetricFamily family;
  family.set_name(name);
  family.set_help("test family");
  family.set_field_type(type);
  return family;
}

void AddMetric(agent::v1::MetricFamily& family,
               const std::vector<std::pair<std::string, std::string>>& labels, double value) {
  agent::v1::Metric* metric = family.add_metrics();
  for (const auto& [name, label_value] : labels) {
    agent::v1::MetricLabelPair* label = metric->add_labels();
    label->set_name(name);
    label->set_value(label_value);
  }
  // The value must go into the member that fits the family's type. Every type but COUNTER is
  // filled as a gauge, so the helper suits only these two.
  if (family.field_type() == agent::v1::COUNTER) {
    metric->mutable_counter()->set_value(value);
  } else {
    metric->mutable_gauge()->set_value(value);
  }
}

// Two users' series of one gauge and one counter, at two instants one minute apart:
// user u1 on device a, user u2 on device b (with a label of its own).
class VictoriaMetricsStoreTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests, which only read what it wrote. At t1_ and t2_ "temp" is 11
  // and 12 for u1 and 21 and 22 for u2, "bytes_total" is 1000 and 2000 for u1, and "load" is 0.5
  // and 1 for u2.
  static void SetUpTestSuite() {
    // The process id keeps this run's series apart from those of other processes on the shared
    // server.
    prefix_ = absl::StrCat("vt_", getpid(), "_");
    // Integer division rounds down to a whole minute: at 1700000000 the start is 1699999400, which
    // becomes 1699999380. Both instants are thus multiples of the 60 second step in the range
    // test.
    t1_ = (std::time(nullptr) - 600) / 60 * 60;
    t2_ = t1_ + 60;
    // A local context, because the member ctx_ belongs to a test object and none exists yet.
    const grpc::CallContext ctx;
    const std::vector<std::pair<std::string, std::string>> kU1 = {{"vornal_userId", "u1"},
                                                                  {"dev", "a"}};
    const std::vector<std::pair<std::string, std::string>> kU2 = {
        {"vornal_userId", "u2"}, {"dev", "b"}, {"u2only", "x"}};
    for (const std::int64_t t : {t1_, t2_}) {
      // Makes the values differ between the instants, so a result read at the wrong time is
      // noticed.
      const double offset = t == t1_ ? 1 : 2;
      auto store = StoreWritingAt(t);
      // One family alone ...
      agent::v1::MetricFamily temp = Family(prefix_ + "temp", agent::v1::GAUGE);
      AddMetric(temp, kU1, 10 + offset);
      AddMetric(temp, kU2, 20 + offset);
      ASSERT_TRUE(store->Create(ctx, temp).ok());
      // ... and a batch.
      std::vector<agent::v1::MetricFamily> batch = {
          Family(prefix_ + "bytes_total", agent::v1::COUNTER),
          Family(prefix_ + "load", agent::v1::GAUGE)};
      AddMetric(batch[0], kU1, 1000 * offset);
      AddMetric(batch[1], kU2, 0.5 * offset);
      ASSERT_TRUE(store->CreateMultiple(ctx, batch).ok());
    }
    // Needed after the last write, or the tests could miss samples that are not yet searchable.
    ForceFlush();
  }

  // Without a user the selector matches both users' series; with "u1" it becomes, for example,
  // vt_42_temp{vornal_userId="u1"}.
  std::string Selector(const std::string& name, const std::string& user = "") const {
    return user.empty() ? absl::StrCat(prefix_, name)
                        : absl::StrCat(prefix_, name, "{vornal_userId=\"", user, "\"}");
  }

  // Static because SetUpTestSuite fills these before a test object exists and all tests share
  // them.
  static inline std::string prefix_;
  static inline std::int64_t t1_ = 0;
  static inline std::int64_t t2_ = 0;
  const grpc::CallContext ctx_;
  // Built without a "timestamp" parameter, since this store is only used for reading.
  const std::unique_ptr<VictoriaMetricsDAO> store_ =
      NewVictoriaMetricsDAO(*httpclient::Url::Parse("victoriametrics://" + VictoriaHostPort()));
};

TEST_F(VictoriaMetricsStoreTest, ReadsBackWhatOneFamilyAndABatchWrote) {
  // The regular expression on __name__ selects all three families by their prefix, and the empty
  // label name leaves the query unscoped.
  const absl::StatusOr<dao::QueryValue> value = store_->Query(
      ctx_, absl::StrCat("{__name__=~\"", prefix_, ".*\"}"), std::to_string(t2_), "", "");
  ASSERT_TRUE(value.ok()) << value.status();
  std::map<std::string, double> by_series;
  for (const dao::Sample& sample : std::get<dao::Vector>(*value)) {
    EXPECT_EQ(sample.point.timestamp_ms, t2_ * 1000);
    // Name and user together identify a series here, so no entry overwrites another.
    by_series[sample.metric.at("__name__") + "/" + sample.metric.at("vornal_userId")] =
        sample.point.value;
  }
  // The values of t2_, where the offset is 2: 10 + 2, 20 + 2, 1000 * 2 and 0.5 * 2.
  EXPECT_EQ(by_series, (std::map<std::string, double>{{prefix_ + "temp/u1", 12},
                                                      {prefix_ + "temp/u2", 22},
                                                      {prefix_ + "bytes_total/u1", 2000},
                                                      {prefix_ + "load/u2", 1}}));
}

TEST_F(VictoriaMetricsStoreTest, QueriesSeeOnlyTheScopeLabelsSeries) {
  struct Case {
    const char* name;
    std::string query;
    const char* label_name;
    const char* label_value;
    double want;  // the sum of what the query sees
  };
  // At t2_ "temp" is 12 for u1 and 22 for u2, so the unscoped sum is 34. In the last case the
  // selector asks for u2 and the scope for u1, so no series matches; sum() then yields no sample
  // and vector(0) supplies the 0.
  const Case kCases[] = {
      {"unscoped", "sum(" + Selector("temp") + ")", "", "", 34},
      {"u1", "sum(" + Selector("temp") + ")", "vornal_userId", "u1", 12},
      {"u2", "sum(" + Selector("temp") + ")", "vornal_userId", "u2", 22},
      {"another user's selector stays empty", "sum(" + Selector("temp", "u2") + ") or vector(0)",
       "vornal_userId", "u1", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<dao::QueryValue> value =
        store_->Query(ctx_, c.query, std::to_string(t2_), c.label_name, c.label_value);
    ASSERT_TRUE(value.ok()) << value.status();
    double sum = 0;
    for (const dao::Sample& sample : std::get<dao::Vector>(*value)) sum += sample.point.value;
    EXPECT_EQ(sum, c.want);
  }

  // The unclosed parenthesis makes the server refuse the query, which checks that its status line
  // follows the operation's own text.
  const absl::StatusOr<dao::QueryValue> bad = store_->Query(ctx_, "sum(", "", "", "");
  EXPECT_EQ(bad.status().message(), "Error instant querying for metrics: 422 Unprocessable Entity");
}

TEST_F(VictoriaMetricsStoreTest, RangeQueryIsScopedToo) {
  const absl::StatusOr<dao::QueryValue> value =
      store_->QueryRange(ctx_, Selector("temp"), std::to_string(t1_), std::to_string(t2_), "60",
                         "vornal_userId", "u1");
  ASSERT_TRUE(value.ok()) << value.status();
  const dao::Matrix& matrix = std::get<dao::Matrix>(*value);
  // The selector names no user and matches two series; the scope leaves only u1's.
  ASSERT_EQ(matrix.size(), 1);
  EXPECT_EQ(matrix[0].metric.at("dev"), "a");
  ASSERT_EQ(matrix[0].values.size(), 2);
  EXPECT_EQ(matrix[0].values[0].timestamp_ms, t1_ * 1000);
  EXPECT_EQ(matrix[0].values[0].value, 11);
  EXPECT_EQ(matrix[0].values[1].timestamp_ms, t2_ * 1000);
  EXPECT_EQ(matrix[0].values[1].value, 12);
}

TEST_F(VictoriaMetricsStoreTest, ListingsAreRestrictedByTheirSelectors) {
  // A minute of margin on each side keeps both written instants inside the range.
  const std::string start = std::to_string(t1_ - 60);
  const std::string end = std::to_string(t2_ + 60);
  const std::vector<std::string> u1 = {Selector("temp", "u1")};

  const absl::StatusOr<std::vector<dao::LabelSet>> series =
      store_->Series(ctx_, u1, start, end, "", "");
  ASSERT_TRUE(series.ok()) << series.status();
  // Compares the complete label set, so an extra label or a second series would fail the test.
  EXPECT_THAT(*series, ElementsAre(dao::LabelSet{
                           {"__name__", prefix_ + "temp"}, {"dev", "a"}, {"vornal_userId", "u1"}}));
  // An empty start is sent as it is and leaves the server's default range.
  const absl::StatusOr<std::vector<dao::LabelSet>> recent =
      store_->Series(ctx_, u1, "", "", "", "");
  ASSERT_TRUE(recent.ok()) << recent.status();
  EXPECT_EQ(recent->size(), 1);
  // The scope confines every selector, including those naming another user or every name.
  for (const std::string& selector :
       {Selector("temp"), Selector("temp", "u2"), absl::StrCat("{__name__=~\"", prefix_, "temp\"}"),
        absl::StrCat(prefix_, "temp{vornal_userId=~\".*\"}")}) {
    SCOPED_TRACE(selector);
    const absl::StatusOr<std::vector<dao::LabelSet>> scoped =
        store_->Series(ctx_, {selector}, start, end, "vornal_userId", "u1");
    ASSERT_TRUE(scoped.ok()) << scoped.status();
    // This loop also passes for an empty list, which the selector for u2 can give. The check of
    // `own` below shows that the scope still lets u1's series through.
    for (const dao::LabelSet& labels : *scoped) EXPECT_EQ(labels.at("vornal_userId"), "u1");
  }
  const absl::StatusOr<std::vector<dao::LabelSet>> own =
      store_->Series(ctx_, {Selector("temp")}, start, end, "vornal_userId", "u1");
  ASSERT_TRUE(own.ok()) << own.status();
  EXPECT_EQ(own->size(), 1);

  const absl::StatusOr<std::vector<std::string>> names = store_->LabelNames(ctx_, u1, start, end);
  ASSERT_TRUE(names.ok()) << names.status();
  // "u2only" exists only on u2's series, so its absence shows that the selector restricts the
  // names.
  EXPECT_THAT(*names, UnorderedElementsAre("__name__", "dev", "vornal_userId"));

  const absl::StatusOr<std::vector<std::string>> mine =
      store_->LabelValues(ctx_, "dev", u1, start, end);
  ASSERT_TRUE(mine.ok()) << mine.status();
  EXPECT_THAT(*mine, ElementsAre("a"));
  const absl::StatusOr<std::vector<std::string>> all =
      store_->LabelValues(ctx_, "dev", {Selector("temp")}, start, end);
  ASSERT_TRUE(all.ok()) << all.status();
  // With no user in the selector both devices appear, so the single "a" above is due to the
  // selector.
  EXPECT_THAT(*all, UnorderedElementsAre("a", "b"));
  // A name holding "/" still addresses the values of that one name.
  const absl::StatusOr<std::vector<std::string>> slash =
      store_->LabelValues(ctx_, "a/b", u1, start, end);
  ASSERT_TRUE(slash.ok()) << slash.status();
  // No series has a label of this name, so the right answer is a success with an empty list.
  EXPECT_TRUE(slash->empty());
}

TEST(NewVictoriaMetricsDAOTest, LogsTheSettingWithoutSecrets) {
  // Capturing has to start before the store is built, because the line in question is logged
  // during its creation.
  log::CapturedLog captured;
  const std::string setting =
      absl::StrCat("victoriametrics://user:s3cret@", VictoriaHostPort(), "/base?token=t0ken");
  const std::unique_ptr<VictoriaMetricsDAO> store =
      NewVictoriaMetricsDAO(*httpclient::Url::Parse(setting));
  ASSERT_NE(store, nullptr);
  // The logged address keeps scheme, host, port and path, and drops the user information and the
  // query parameters.
  EXPECT_TRUE(captured.Contains(absl::StrCat(
      "msg=\"Attached to Victoria Metrics at victoriametrics://", VictoriaHostPort(), "/base\"")));
  // Looks at every captured line, not just the one about attaching.
  for (const std::string& line : captured.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("s3cret")));
    EXPECT_THAT(line, Not(HasSubstr("t0ken")));
  }
}

TEST(NewVictoriaMetricsDAODeathTest, UnhealthyServerEndsTheStart) {
  // In this style the child process runs the test binary again up to the death statement and does
  // not continue from a plain fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string closed_url;
  {
    // The inner scope ends the server before its port is used, so the address is well formed but
    // nothing listens there any more.
    httpclient::LoopbackHttpServer closed(
        [](const httpclient::ReceivedRequest&) { return httpclient::CannedResponse{}; });
    closed_url = "victoriametrics://127.0.0.1:" + std::to_string(closed.port());
  }
  // The pattern stops after "error=" because the rest depends on how the connection failed.
  EXPECT_EXIT(NewVictoriaMetricsDAO(*httpclient::Url::Parse(closed_url)),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed attaching to Victoria Metrics\" error=");

  // The second case is a server that answers but reports itself unhealthy. Its 503 on "/health"
  // must end the process too, with the status line in the message.
  httpclient::LoopbackHttpServer not_victoria([](const httpclient::ReceivedRequest& request) {
    return request.path == "/health"
               ? httpclient::CannedResponse{503, "Service Unavailable", {}, "starting"}
               : httpclient::CannedResponse{404, "Not Found", {}, ""};
  });
  EXPECT_EXIT(NewVictoriaMetricsDAO(*httpclient::Url::Parse("victoriametrics://127.0.0.1:" +
                                                            std::to_string(not_victoria.port()))),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Victoria Metrics returns non-OK health: 503 Service "
              "Unavailable\"");
}

}  // namespace
}  // namespace vornal::victoria
