// The InfluxDB store against a loopback stand-in for InfluxDB 2 that speaks its HTTP API:
// "/health", and "/api/v2/write" recording line protocol per organisation and bucket.

#include "cmd/api/storage/influx/influx_metrics_dao.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/influx/new_influx_metrics_dao.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/grpc/call_context.h"
#include "pkg/httpclient/loopback_http_server.h"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"
#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::influx {
namespace {

using httpclient::CannedResponse;
using httpclient::ReceivedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kOrg[] = "my-org";
constexpr char kToken[] = "s3cret-token";

// One write as the stand-in received it.
struct Write {
  std::string org;
  std::string bucket;
  // Stays empty when the request has no such parameter, as do the organisation and the bucket.
  std::string precision;
  std::string authorization;
  std::string lines;
};

// Answers as InfluxDB would for the two paths the client uses and keeps what it received. The
// handler captures `this`, so the object must stay where it was built.
class FakeInflux {
 public:
  // Buckets that exist in the organisation kOrg.
  explicit FakeInflux(std::set<std::string> buckets)
      : buckets_(std::move(buckets)),
        server_([this](const ReceivedRequest& request) { return Answer(request); }) {}

  std::string Address() const { return server_.BaseUrl(); }
  int port() const { return server_.port(); }
  std::vector<ReceivedRequest> Requests() const { return server_.Requests(); }

  // Derived anew on each call from all requests so far, in the order they came. Refused writes are
  // included, since the answer plays no part here.
  std::vector<Write> Writes() const {
    std::vector<Write> writes;
    for (const ReceivedRequest& request : server_.Requests()) {
      if (request.path != "/api/v2/write") continue;
      Write write;
      // Parameters are matched by name, so their order in the query does not matter.
      for (const auto& [name, value] : httpclient::ParseForm(request.raw_query)) {
        if (name == "org") write.org = value;
        if (name == "bucket") write.bucket = value;
        if (name == "precision") write.precision = value;
      }
      const std::string* authorization = request.FindHeader("Authorization");
      // A missing header and an empty one both read as empty text.
      write.authorization = authorization != nullptr ? *authorization : "";
      write.lines = request.body;
      writes.push_back(std::move(write));
    }
    return writes;
  }

 private:
  // The message is pasted into the JSON unescaped, so callers must escape quotes themselves.
  static CannedResponse NotFound(const std::string& message) {
    return CannedResponse{404,
                          "Not Found",
                          {{"Content-Type", "application/json"}},
                          R"({"code":"not found","message":")" + message + "\"}"};
  }

  CannedResponse Answer(const ReceivedRequest& request) const {
    if (request.method == "GET" && request.path == "/health") {
      return CannedResponse{200,
                            "OK",
                            {{"Content-Type", "application/json"}},
                            R"({"name":"influxdb","status":"pass"})"};
    }
    if (request.method != "POST" || request.path != "/api/v2/write") return NotFound("path");
    const std::string* authorization = request.FindHeader("Authorization");
    // Checked before the organisation and bucket, so a wrong token gets 401 whatever else the
    // request names. That body has no "message" for the client to quote.
    if (authorization == nullptr || *authorization != absl::StrCat("Token ", kToken)) {
      return CannedResponse{401, "Unauthorized", {}, R"({"code":"unauthorized"})"};
    }
    std::string org, bucket;
    for (const auto& [name, value] : httpclient::ParseForm(request.raw_query)) {
      if (name == "org") org = value;
      if (name == "bucket") bucket = value;
    }
    // The doubled escapes leave a backslash before each quote in the JSON text; once the client
    // has parsed it, the message holds plain quotes.
    if (org != kOrg) return NotFound("organization name \\\"" + org + "\\\" not found");
    if (!buckets_.contains(bucket)) return NotFound("bucket \\\"" + bucket + "\\\" not found");
    // InfluxDB confirms a write with 204 and no body, so this also checks that the client accepts
    // more than 200.
    return CannedResponse{204, "No Content", {}, ""};
  }

  const std::set<std::string> buckets_;
  // Declared after buckets_, so it is destroyed first and no request can reach the handler once
  // the set is gone.
  httpclient::LoopbackHttpServer server_;
};

// Appends a metric with its labels in the given order and returns it, so the caller can set the
// value that decides its kind. The family owns the metric.
agent::v1::Metric* AddMetric(agent::v1::MetricFamily& family, std::int64_t timestamp_ms,
                             const std::vector<std::pair<std::string, std::string>>& labels) {
  agent::v1::Metric* metric = family.add_metrics();
  metric->set_timestamp_ms(timestamp_ms);
  for (const auto& [name, value] : labels) {
    agent::v1::MetricLabelPair* label = metric->add_labels();
    label->set_name(name);
    label->set_value(value);
  }
  return metric;
}

class InfluxMetricsDAOTest : public ::testing::Test {
 protected:
  // Must be declared before store_, whose initialiser asks the running server for its address.
  FakeInflux fake_{{"dev1", "dev2"}};
  InfluxMetricsDAO store_{
      std::make_unique<InfluxClient>(*httpclient::Url::Parse(fake_.Address()), kToken), kOrg};
  const grpc::CallContext ctx_;
};

TEST_F(InfluxMetricsDAOTest, WritesEachMetricAsAPointOfTheFirstMetricsDevice) {
  agent::v1::MetricFamily family;
  family.set_name("node_hwmon_temp_celsius");
  family.set_field_type(agent::v1::GAUGE);
  // The repeated chip label checks that the last value is kept.
  AddMetric(family, 1500, {{"vornal_deviceId", "dev1"}, {"chip", "a"}, {"chip", "b"}})
      ->mutable_gauge()
      ->set_value(41.5);
  // The bucket is the first metric's device, whatever later metrics carry.
  AddMetric(family, 0, {{"vornal_deviceId", "dev2"}, {"sensor", "x y"}})
      ->mutable_counter()
      ->set_value(7);
  // Without labels the point has no tags, yet it still goes to dev1.
  AddMetric(family, 2000, {})->mutable_untyped()->set_value(-1);
  ASSERT_TRUE(store_.Create(ctx_, family).ok());

  const std::vector<Write> writes = fake_.Writes();
  // Stops the test on a wrong count, because the loop below indexes kLines by the number of
  // writes.
  ASSERT_EQ(writes.size(), 3);
  // One line per metric, in family order. Tags are sorted by name, so chip comes before
  // vornal_deviceId though it was added later, and the space in "x y" is escaped.
  const char* kLines[] = {
      // 1.5 s after the epoch, in milliseconds: not 1500 seconds.
      "node_hwmon_temp_celsius,chip=b,vornal_deviceId=dev1 value=41.5 1500",
      "node_hwmon_temp_celsius,sensor=x\\ y,vornal_deviceId=dev2 value=7 0",
      "node_hwmon_temp_celsius value=-1 2000",
  };
  for (size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(writes[i].org, kOrg);
    EXPECT_EQ(writes[i].bucket, "dev1");
    EXPECT_EQ(writes[i].precision, "ms");
    EXPECT_EQ(writes[i].authorization, absl::StrCat("Token ", kToken));
    EXPECT_EQ(writes[i].lines, kLines[i]);
  }
}

TEST_F(InfluxMetricsDAOTest, FirstRefusedPointEndsTheWrite) {
  struct Case {
    const char* name;
    std::function<agent::v1::MetricFamily()> family;
    size_t points_sent;   // write requests the server got
    const char* error;    // in the answered error
    const char* warning;  // logged at warning level, or ""
  };
  const Case kCases[] = {
      {"unknown bucket",
       [] {
         agent::v1::MetricFamily f;
         f.set_name("up");
         // Both points would be refused, but only one request is expected: the second metric is
         // never tried.
         AddMetric(f, 1, {{"vornal_deviceId", "nodev"}})->mutable_gauge()->set_value(1);
         AddMetric(f, 2, {{"vornal_deviceId", "nodev"}})->mutable_gauge()->set_value(1);
         return f;
       },
       1, "404 Not Found: bucket \"nodev\" not found", ""},
      {"no device label: the bucket with the empty name",
       [] {
         agent::v1::MetricFamily f;
         f.set_name("up");
         AddMetric(f, 1, {{"job", "x"}})->mutable_gauge()->set_value(1);
         return f;
       },
       1, "bucket \"\" not found", ""},
      {"summary after a gauge: the gauge stays, the rest is not written",
       [] {
         agent::v1::MetricFamily f;
         f.set_name("rpc_seconds");
         f.set_field_type(agent::v1::SUMMARY);
         AddMetric(f, 1, {{"vornal_deviceId", "dev1"}})->mutable_gauge()->set_value(1);
         // This metric fails while it is encoded, so it sends nothing and keeps the third from
         // being reached. Only the gauge at time 1 counts as sent.
         AddMetric(f, 2, {{"vornal_deviceId", "dev1"}})->mutable_summary()->set_sample_count(3);
         AddMetric(f, 3, {{"vornal_deviceId", "dev1"}})->mutable_gauge()->set_value(1);
         return f;
       },
       1, "has no field", "Received a summary but don't support it yet"},
      {"histogram",
       [] {
         agent::v1::MetricFamily f;
         f.set_name("latency");
         // The only metric has no field, so the error arises before any request and the server
         // sees none.
         AddMetric(f, 1, {{"vornal_deviceId", "dev1"}})->mutable_histogram()->set_sample_count(1);
         return f;
       },
       0, "has no field", "Received a histogram but don't support it yet"},
  };
  size_t sent_before = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog captured;
    const absl::Status status = store_.Create(ctx_, c.family());
    // A success would leave no message to compare, so the test ends here in that case.
    ASSERT_FALSE(status.ok());
    EXPECT_THAT(status.message(), HasSubstr(c.error));
    // Logged for refusals by the server and for encoding errors alike, since Create handles both
    // in one place.
    EXPECT_TRUE(captured.Contains("level=error msg=\"Failed writing point\" error="));
    // An empty entry means that warnings are not checked, not that none may appear.
    if (*c.warning != '\0') {
      EXPECT_TRUE(captured.Contains(absl::StrCat("level=warning msg=\"", c.warning, "\"")));
    }
    const size_t sent = fake_.Writes().size();
    EXPECT_EQ(sent - sent_before, c.points_sent);
    sent_before = sent;
  }
}

TEST_F(InfluxMetricsDAOTest, AFamilyWithoutMetricsWritesNothing) {
  agent::v1::MetricFamily family;
  family.set_name("empty");
  EXPECT_TRUE(store_.Create(ctx_, family).ok());
  // Looks at all requests rather than writes alone, so a call to another path would be noticed
  // too.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(InfluxMetricsDAOTest, EverythingButCreateIsUnsupported) {
  struct Case {
    const char* name;
    // The lambdas reduce the different result types to a plain status, so one loop can check every
    // operation.
    std::function<absl::Status(InfluxMetricsDAO&, const grpc::CallContext&)> call;
  };
  agent::v1::MetricFamily family;
  family.set_name("up");
  // Create would accept this family, so the refusal of the batch comes from the operation and not
  // from its data.
  AddMetric(family, 1, {{"vornal_deviceId", "dev1"}})->mutable_gauge()->set_value(1);
  const std::vector<agent::v1::MetricFamily> batch = {family};
  const Case kCases[] = {
      {"CreateMultiple",
       [&batch](InfluxMetricsDAO& s, const grpc::CallContext& c) {
         return s.CreateMultiple(c, batch);
       }},
      {"LabelNames",
       [](InfluxMetricsDAO& s, const grpc::CallContext& c) {
         return s.LabelNames(c, {}, "", "").status();
       }},
      {"LabelValues",
       [](InfluxMetricsDAO& s, const grpc::CallContext& c) {
         return s.LabelValues(c, "dev", {}, "", "").status();
       }},
      {"Query",
       [](InfluxMetricsDAO& s, const grpc::CallContext& c) {
         return s.Query(c, "up", "", "vornal_userId", "u1").status();
       }},
      {"QueryRange",
       [](InfluxMetricsDAO& s, const grpc::CallContext& c) {
         return s.QueryRange(c, "up", "-30s", "", "", "", "").status();
       }},
      {"Series", [](InfluxMetricsDAO& s,
                    const grpc::CallContext& c) { return s.Series(c, {"up"}, "", "", "", "").status(); }},
  };
  const log::Level level = log::GetLevel();
  // The operations log their names at trace level, so the level is lowered for the checks below.
  log::SetLevel(log::Level::kTrace);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    log::CapturedLog captured;
    const absl::Status status = c.call(store_, ctx_);
    EXPECT_TRUE(dao::IsErrUnsupportedOperation(status)) << status;
    EXPECT_EQ(status.message(), "unsupported operation");
    // The case name doubles as the method name in the trace line, so the two must stay equal.
    EXPECT_TRUE(
        captured.Contains(absl::StrCat("level=trace msg=\"InfluxMetricsDAO:", c.name, "()\"")));
  }
  // The level is shared with other tests. The loop uses only EXPECT checks, so a failed one does
  // not skip this step.
  log::SetLevel(level);
  // Checked after all the cases: none of the operations contacted the server before refusing.
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST(NewInfluxMetricsDAOTest, TakesTokenServerAndOrganisationFromTheSetting) {
  FakeInflux fake({"dev1"});
  log::CapturedLog captured;
  // The user part carries the token and the path names the organisation. The password and the
  // query are there to show that they are ignored.
  const std::string setting =
      absl::StrCat("influx://", kToken, ":unused@127.0.0.1:", fake.port(), "/", kOrg, "?x=1");
  const std::unique_ptr<InfluxMetricsDAO> store =
      NewInfluxMetricsDAO(*httpclient::Url::Parse(setting));
  // The store is dereferenced below, so a null result must end the test here.
  ASSERT_NE(store, nullptr);
  // The logged address leaves out the user information and the query.
  EXPECT_TRUE(captured.Contains(
      absl::StrCat("msg=\"Attached to Influx at influx://127.0.0.1:", fake.port(), "/my-org\"")));
  // Goes through every captured line, so the token may not show up in any other message either.
  for (const std::string& line : captured.Lines()) EXPECT_THAT(line, Not(HasSubstr(kToken)));

  agent::v1::MetricFamily family;
  family.set_name("up");
  AddMetric(family, 1, {{"vornal_deviceId", "dev1"}})->mutable_gauge()->set_value(1);
  ASSERT_TRUE(store->Create(grpc::CallContext(), family).ok());

  // The organisation is a parameter, never a prefix of the API paths.
  const std::vector<ReceivedRequest> requests = fake.Requests();
  // One health check made while the store was built, then one write.
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[0].target, "/health");
  // The query x=1 of the setting is gone; the write carries just its own three parameters.
  EXPECT_EQ(requests[1].target, "/api/v2/write?org=my-org&bucket=dev1&precision=ms");
}

TEST(NewInfluxMetricsDAODeathTest, BadSettingOrServerEndsTheStart) {
  // In this style the child process runs the test from its start up to the EXPECT_EXIT, instead of
  // continuing from a bare fork, so it sets up its own servers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeInflux fake({"dev1"});
  // The server itself works and would pass the health check; only the path with the organisation
  // is absent, so that alone ends the process.
  EXPECT_EXIT(NewInfluxMetricsDAO(
                  *httpclient::Url::Parse(absl::StrCat("influx://tok@127.0.0.1:", fake.port()))),
              ::testing::ExitedWithCode(1), "level=fatal msg=.*names no Influx organisation");

  std::string closed_url;
  {
    // Started only to obtain a free port. It is destroyed at the end of the block, so nothing
    // listens there and the connection fails.
    httpclient::LoopbackHttpServer closed([](const ReceivedRequest&) { return CannedResponse{}; });
    closed_url = absl::StrCat("influx://tok@127.0.0.1:", closed.port(), "/my-org");
  }
  // Covers the transport failure, where no HTTP answer exists; the next case covers a server that
  // answers with an error.
  EXPECT_EXIT(NewInfluxMetricsDAO(*httpclient::Url::Parse(closed_url)),
              ::testing::ExitedWithCode(1),
              "level=fatal msg=\"Failed connecting to Influx\" error=");

  // Reachable but refusing: the status outside 2xx is what makes the health check fail, not the
  // "fail" in the body.
  httpclient::LoopbackHttpServer unhealthy([](const ReceivedRequest&) {
    return CannedResponse{503, "Service Unavailable", {}, R"({"status":"fail","message":"down"})"};
  });
  // The expected text joins the status line with "down", which the client takes from the body's
  // "message".
  EXPECT_EXIT(NewInfluxMetricsDAO(*httpclient::Url::Parse(
                  absl::StrCat("influx://tok@127.0.0.1:", unhealthy.port(), "/my-org"))),
              ::testing::ExitedWithCode(1),
              "Failed connecting to Influx\" error=\"InfluxDB health check answered 503 Service "
              "Unavailable: down\"");
}

}  // namespace
}  // namespace vornal::influx
