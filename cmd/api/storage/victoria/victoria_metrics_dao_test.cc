#include "cmd/api/storage/victoria/victoria_metrics_dao.h"

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/grpc/call_context.h"
#include "pkg/httpclient/loopback_http_server.h"
#include "pkg/log/captured_log.h"
#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::victoria {
namespace {

using httpclient::CannedResponse;
using httpclient::ParseForm;
using httpclient::ReceivedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A stand-in server that answers each path with what the test set for it.
class FakeVictoria {
 public:
  FakeVictoria()
      : server_([this](const ReceivedRequest& request) {
          absl::MutexLock lock(&mu_);
          const auto answer = answers_.find(request.path);
          return answer != answers_.end() ? answer->second
                                          : CannedResponse{404, "Not Found", {}, ""};
        }) {}

  void Answer(const std::string& path, CannedResponse answer) {
    absl::MutexLock lock(&mu_);
    answers_[path] = std::move(answer);
  }
  void AnswerJson(const std::string& path, const std::string& body) {
    Answer(path, CannedResponse{200, "OK", {{"Content-Type", "application/json"}}, body});
  }

  // The import address, with credentials and a query parameter of the setting.
  httpclient::Url ImportUrl() const {
    return *httpclient::Url::Parse(
        "http://vm-user:vm%20pass@127.0.0.1:" + std::to_string(server_.port()) +
        "/api/v1/import/prometheus?tenant=7");
  }
  std::vector<ReceivedRequest> Requests() const { return server_.Requests(); }

 private:
  absl::Mutex mu_;
  std::map<std::string, CannedResponse> answers_ ABSL_GUARDED_BY(mu_);
  httpclient::LoopbackHttpServer server_;
};

agent::v1::MetricFamily GaugeFamily(const std::string& name, double value) {
  agent::v1::MetricFamily family;
  family.set_name(name);
  family.set_help("help");
  family.set_field_type(agent::v1::GAUGE);
  agent::v1::Metric* metric = family.add_metrics();
  metric->set_timestamp_ms(1500);
  agent::v1::MetricLabelPair* label = metric->add_labels();
  label->set_name("vornal_userId");
  label->set_value("u1");
  metric->mutable_gauge()->set_value(value);
  return family;
}

class VictoriaMetricsDAOTest : public ::testing::Test {
 protected:
  FakeVictoria fake_;
  VictoriaMetricsDAO store_{fake_.ImportUrl()};
  const grpc::CallContext ctx_;
};

TEST_F(VictoriaMetricsDAOTest, QueryRequestsCarryTheirParameters) {
  const std::string kLabels = R"({"status":"success","data":["a"]})";
  const std::string kVector = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
  fake_.AnswerJson("/api/v1/labels", kLabels);
  fake_.AnswerJson("/api/v1/label/a%2Fb/values", kLabels);
  fake_.AnswerJson("/api/v1/series", R"({"status":"success","data":[{"__name__":"up"}]})");
  fake_.AnswerJson("/api/v1/query", kVector);
  fake_.AnswerJson("/api/v1/query_range", kVector);

  struct Case {
    const char* name;
    std::function<absl::Status(VictoriaMetricsDAO&, const grpc::CallContext&)> call;
    const char* path;
    Pairs params;  // after the setting's own "tenant=7"
    Pairs form;
  };
  const std::vector<std::string> kNoMatches;
  const std::vector<std::string> kMatches = {"up{vornal_userId=\"u1\"}", "node_load1"};
  const Case kCases[] = {
      {"label names, nothing given",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.LabelNames(c, kNoMatches, "", "").status();
       },
       "/api/v1/labels",
       {},
       {}},
      {"label names, times and matches",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.LabelNames(c, kMatches, "-1h", "now").status();
       },
       "/api/v1/labels",
       {{"start", "-1h"}, {"end", "now"}, {"match[]", kMatches[0]}, {"match[]", kMatches[1]}},
       {}},
      {"label values of a name holding a slash",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.LabelValues(c, "a/b", kMatches, "", "").status();
       },
       "/api/v1/label/a%2Fb/values",
       {{"match[]", kMatches[0]}, {"match[]", kMatches[1]}},
       {}},
      {"instant query, scoped",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.Query(c, "sum(up)", "1700000000", "vornal_userId", "u 1").status();
       },
       "/api/v1/query",
       {{"query", "sum(up)"}, {"time", "1700000000"}, {"extra_label", "vornal_userId=u 1"}},
       {{"query", "sum(up)"}}},
      {"instant query, nothing else given",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.Query(c, "up", "", "", "").status();
       },
       "/api/v1/query",
       {{"query", "up"}},
       {{"query", "up"}}},
      {"range query, empty start still sent",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.QueryRange(c, "up", "", "", "", "", "").status();
       },
       "/api/v1/query_range",
       {{"start", ""}},
       {{"query", "up"}}},
      {"range query, everything given",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.QueryRange(c, "up", "-30s", "now", "15s", "vornal_userId", "u1").status();
       },
       "/api/v1/query_range",
       {{"start", "-30s"}, {"end", "now"}, {"step", "15s"}, {"extra_label", "vornal_userId=u1"}},
       {{"query", "up"}}},
      {"series, empty start still sent",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.Series(c, {kMatches[0]}, "", "", "", "").status();
       },
       "/api/v1/series",
       {{"start", ""}, {"match[]", kMatches[0]}},
       {}},
      {"series, scoped",
       [&](VictoriaMetricsDAO& s, const grpc::CallContext& c) {
         return s.Series(c, {kMatches[0], kMatches[1]}, "1", "2", "vornal_userId", "u1").status();
       },
       "/api/v1/series",
       {{"start", "1"},
        {"end", "2"},
        {"match[]", kMatches[0]},
        {"match[]", kMatches[1]},
        {"extra_label", "vornal_userId=u1"}},
       {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake_.Requests().size();
    ASSERT_TRUE(c.call(store_, ctx_).ok());
    const std::vector<ReceivedRequest> requests = fake_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const ReceivedRequest& got = requests.back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target.substr(0, got.target.find('?')), c.path);
    Pairs params = {{"tenant", "7"}};
    params.insert(params.end(), c.params.begin(), c.params.end());
    EXPECT_EQ(ParseForm(got.raw_query), params);
    EXPECT_EQ(ParseForm(got.body), c.form);
    ASSERT_NE(got.FindHeader("Accept"), nullptr);
    EXPECT_EQ(*got.FindHeader("Accept"), "application/json");
    ASSERT_NE(got.FindHeader("Content-Type"), nullptr);
    EXPECT_EQ(*got.FindHeader("Content-Type"), "application/x-www-form-urlencoded");
    ASSERT_NE(got.FindHeader("Authorization"), nullptr);
    EXPECT_EQ(*got.FindHeader("Authorization"), "Basic dm0tdXNlcjp2bSBwYXNz");  // vm-user:vm pass
  }
}

TEST_F(VictoriaMetricsDAOTest, DecodesQueryAnswers) {
  struct Case {
    const char* name;
    const char* body;
    dao::QueryValue want;
  };
  const Case kCases[] = {
      {"scalar", R"({"data":{"resultType":"scalar","result":[1700000000.5,"2.25"]}})",
       dao::Scalar{{1700000000500, 2.25}}},
      {"vector",
       R"({"status":"success","data":{"resultType":"vector","result":[
           {"metric":{"__name__":"up","dev":"a"},"value":[1700000000,"+Inf"]},
           {"metric":{},"value":[1700000000.001,"-1e-05"]}]}})",
       dao::Vector{{{{"__name__", "up"}, {"dev", "a"}}, {1700000000000, HUGE_VAL}},
                   {{}, {1700000000001, -1e-05}}}},
      {"matrix",
       R"({"data":{"resultType":"matrix","result":[
           {"metric":{"dev":"a"},"values":[[10,"1"],[20,"2"]]}]}})",
       dao::Matrix{{{{"dev", "a"}}, {{10000, 1}, {20000, 2}}}}},
      {"empty vector", R"({"data":{"resultType":"vector","result":[]}})", dao::Vector{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.AnswerJson("/api/v1/query", c.body);
    const absl::StatusOr<dao::QueryValue> value = store_.Query(ctx_, "q", "", "", "");
    ASSERT_TRUE(value.ok()) << value.status();
    ASSERT_EQ(value->index(), c.want.index());
    if (const auto* scalar = std::get_if<dao::Scalar>(&*value)) {
      const auto& want = std::get<dao::Scalar>(c.want);
      EXPECT_EQ(scalar->point.timestamp_ms, want.point.timestamp_ms);
      EXPECT_EQ(scalar->point.value, want.point.value);
    } else if (const auto* vector = std::get_if<dao::Vector>(&*value)) {
      const auto& want = std::get<dao::Vector>(c.want);
      ASSERT_EQ(vector->size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*vector)[i].metric, want[i].metric);
        EXPECT_EQ((*vector)[i].point.timestamp_ms, want[i].point.timestamp_ms);
        EXPECT_EQ((*vector)[i].point.value, want[i].point.value);
      }
    } else {
      const auto& matrix = std::get<dao::Matrix>(*value);
      const auto& want = std::get<dao::Matrix>(c.want);
      ASSERT_EQ(matrix.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(matrix[i].metric, want[i].metric);
        ASSERT_EQ(matrix[i].values.size(), want[i].values.size());
        for (size_t j = 0; j < want[i].values.size(); ++j) {
          EXPECT_EQ(matrix[i].values[j].timestamp_ms, want[i].values[j].timestamp_ms);
          EXPECT_EQ(matrix[i].values[j].value, want[i].values[j].value);
        }
      }
    }
  }
  fake_.AnswerJson(
      "/api/v1/query",
      R"({"data":{"resultType":"vector","result":[{"metric":{},"value":[1,"NaN"]}]}})");
  const absl::StatusOr<dao::QueryValue> nan = store_.Query(ctx_, "q", "", "", "");
  ASSERT_TRUE(nan.ok()) << nan.status();
  EXPECT_TRUE(std::isnan(std::get<dao::Vector>(*nan)[0].point.value));
}

TEST_F(VictoriaMetricsDAOTest, QueryFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    CannedResponse answer;
    bool range;
    const char* error;
    const char* logged;  // "" when nothing is logged
  };
  const Case kCases[] = {
      {"string result",
       {200, "OK", {}, R"({"data":{"resultType":"string","result":[1,"x"]}})"},
       false,
       "Received unexpected type: string",
       ""},
      {"bad status",
       {422, "Unprocessable Entity", {}, R"({"status":"error"})"},
       false,
       "Error instant querying for metrics: 422 Unprocessable Entity",
       "Error instant querying for metrics: 422 Unprocessable Entity"},
      {"not JSON",
       {200, "OK", {}, "<html>"},
       false,
       "cannot decode",
       "Failed JSON decoding metrics instant query response"},
      {"bad sample",
       {200, "OK", {}, R"({"data":{"resultType":"vector","result":[{"value":[1,2]}]}})"},
       false,
       "cannot decode",
       "Failed JSON decoding metrics instant query response"},
      {"range, bad status",
       {503, "Service Unavailable", {}, ""},
       true,
       "Error range querying for metrics: 503 Service Unavailable",
       "Error range querying for metrics: 503 Service Unavailable"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.Answer(c.range ? "/api/v1/query_range" : "/api/v1/query", c.answer);
    log::CapturedLog captured;
    const absl::StatusOr<dao::QueryValue> value =
        c.range ? store_.QueryRange(ctx_, "q", "", "", "", "", "")
                : store_.Query(ctx_, "q", "", "", "");
    ASSERT_FALSE(value.ok());
    EXPECT_THAT(value.status().message(), HasSubstr(c.error));
    if (*c.logged != '\0') {
      EXPECT_TRUE(captured.Contains("level=error")) << c.logged;
      EXPECT_TRUE(captured.Contains(c.logged));
    } else {
      EXPECT_FALSE(captured.Contains("level=error"));
    }
  }
}

TEST_F(VictoriaMetricsDAOTest, WritesPrometheusTextToTheImportPath) {
  fake_.Answer("/api/v1/import/prometheus", CannedResponse{204, "No Content", {}, ""});
  const std::vector<agent::v1::MetricFamily> families = {GaugeFamily("node_load1", 0.25),
                                                         GaugeFamily("node_load5", 1e6)};
  const std::vector<agent::v1::MetricFamily> before = families;
  ASSERT_TRUE(store_.CreateMultiple(ctx_, families).ok());
  ASSERT_TRUE(store_.Create(ctx_, families[0]).ok());
  for (size_t i = 0; i < families.size(); ++i) {
    EXPECT_EQ(families[i].SerializeAsString(), before[i].SerializeAsString());
  }
  const std::vector<ReceivedRequest> requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v1/import/prometheus?tenant=7");
  EXPECT_EQ(
      requests[0].body,
      "# HELP node_load1 help\n# TYPE node_load1 gauge\nnode_load1{vornal_userId=\"u1\"} 0.25\n"
      "# HELP node_load5 help\n# TYPE node_load5 gauge\nnode_load5{vornal_userId=\"u1\"} 1e+06\n");
  EXPECT_EQ(requests[0].FindHeader("Content-Type"), nullptr);
  ASSERT_NE(requests[0].FindHeader("Authorization"), nullptr);
  EXPECT_EQ(
      requests[1].body,
      "# HELP node_load1 help\n# TYPE node_load1 gauge\nnode_load1{vornal_userId=\"u1\"} 0.25\n");

  fake_.Answer("/api/v1/import/prometheus", CannedResponse{400, "Bad Request", {}, "bad line"});
  log::CapturedLog captured;
  const absl::Status status = store_.Create(ctx_, families[0]);
  EXPECT_EQ(status.message(), "Error writing metrics: 400 Bad Request");
  EXPECT_TRUE(captured.Contains("level=error msg=\"Error writing metrics: 400 Bad Request\""));
}

TEST(VictoriaMetricsDAOTransportTest, UnreachableServerIsLoggedAndAnswered) {
  std::string url;
  {
    httpclient::LoopbackHttpServer closed([](const ReceivedRequest&) { return CannedResponse{}; });
    url = closed.BaseUrl() + "/api/v1/import/prometheus";
  }
  VictoriaMetricsDAO store(*httpclient::Url::Parse(url));
  const grpc::CallContext ctx;
  log::CapturedLog captured;
  EXPECT_EQ(store.Create(ctx, GaugeFamily("up", 1)).code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(captured.Contains("msg=\"Failed posting metrics to Victoria\""));
  EXPECT_EQ(store.Series(ctx, {"up"}, "", "", "", "").status().code(),
            absl::StatusCode::kUnavailable);
  EXPECT_TRUE(captured.Contains("msg=\"Failed querying for series\""));
}

}  // namespace
}  // namespace vornal::victoria
