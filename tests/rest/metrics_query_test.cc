// PromQL over REST: the query answer's encoding, the request's parameters, the store calls the
// routes make and the confinement of every answer to the caller's own series, against the
// REST endpoint over the real user service and a real VictoriaMetrics, with curl as the client.

#include <prometheus/metric_family.h>

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/restendpoint/query_answer.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "cmd/api/storage/victoria/new_victoria_metrics_dao.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"
#include "tests/rest/stream_client.h"

namespace vornal::resttest {
namespace {

using restendpoint::QueryAnswerText;
using restendpoint::SampleValueText;

// ---------------------------------------------------------------------------------------------
// The answer's encoding.

TEST(QueryAnswerEncoding, SampleValuesArePositionalDecimalsWithoutExponent) {
  struct Case {
    std::string name;
    double value;
    std::string want;
  };
  // Two rows pin the hard cases. 1e21 has to come out as 22 plain digits, where common formatters
  // switch to an exponent. 0.1 + 0.2 is the double just above 0.3, so it needs 17 significant
  // digits to read back as the same value, while 0.5 stays short. The non-finite values have fixed
  // spellings, with an explicit plus sign on the positive infinity.
  const std::vector<Case> cases = {
      {"integer", 42, "42"},
      {"fraction", 0.5, "0.5"},
      {"large", 1e21, "1000000000000000000000"},
      {"small", 1e-6, "0.000001"},
      {"negative", -2.25, "-2.25"},
      {"zero", 0, "0"},
      {"shortest round trip", 0.1 + 0.2, "0.30000000000000004"},
      {"not a number", std::nan(""), "NaN"},
      {"plus infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"minus infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SampleValueText(c.value), c.want);
  }
}

// Compares whole documents byte for byte, so key order, number format and label order are all
// fixed here. Store times are milliseconds and answers carry seconds without trailing zeros:
// 1700000000123 becomes 1700000000.123, 1700000000100 becomes 1700000000.1 and 1700000000000
// becomes 1700000000. The vector row gives its labels as z, __name__, a and expects them sorted. A
// series without labels or samples still appears, with an empty object and an empty array.
TEST(QueryAnswerEncoding, GoldenBytesOfEachResultType) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    dao::QueryValue value;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"scalar", dao::Scalar{{1700000000123, nan}},
       R"({"data":{"result":[1700000000.123,"NaN"],"resultType":"scalar"},"status":"success"})"},
      {"vector", dao::Vector{{{{"z", "1"}, {"__name__", "up"}, {"a", "x"}}, {1700000000000, inf}}},
       R"({"data":{"result":[{"metric":{"__name__":"up","a":"x","z":"1"},"value":[1700000000,"+Inf"]}],"resultType":"vector"},"status":"success"})"},
      {"matrix",
       dao::Matrix{{{{"job", "j"}}, {{1700000000100, 1}, {1700000000200, 1e21}}}, {{}, {}}},
       R"({"data":{"result":[{"metric":{"job":"j"},"values":[[1700000000.1,"1"],[1700000000.2,"1000000000000000000000"]]},{"metric":{},"values":[]}],"resultType":"matrix"},"status":"success"})"},
      {"empty vector", dao::Vector{},
       R"({"data":{"result":[],"resultType":"vector"},"status":"success"})"},
      {"empty matrix", dao::Matrix{},
       R"({"data":{"result":[],"resultType":"matrix"},"status":"success"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer text ends with a newline that the table leaves out. The query stream relies on
    // the same shape of one document per line.
    EXPECT_EQ(QueryAnswerText(c.value), absl::StatusOr<std::string>(c.want + "\n"));
  }
}

// ---------------------------------------------------------------------------------------------
// The routes over a recording store.

// A decorator over the real store: records the instant and range queries (all parameters) and,
// when scripted, answers in place of the store.
class QueryRecordingStore : public dao::MetricsDAO {
 public:
  // Parameters that do not belong to a kind stay empty: a "query" call has no start, end or step,
  // and a "range" call has no time. An empty string can therefore also mean that the request did
  // not set the parameter.
  struct Call {
    std::string kind;  // "query" or "range"
    std::string query, time, start, end, step, label_name, label_value;
  };
  // Takes the fields by position so that a table row fits on a line; the order is kind, query,
  // time, start, end, step. The label pair has defaults because the tables leave it out, and the
  // parameter test checks it separately against the caller's id.
  static Call MakeCall(std::string kind, std::string query, std::string time, std::string start,
                       std::string end, std::string step, std::string label_name = "",
                       std::string label_value = "") {
    Call call;
    call.kind = std::move(kind);
    call.query = std::move(query);
    call.time = std::move(time);
    call.start = std::move(start);
    call.end = std::move(end);
    call.step = std::move(step);
    call.label_name = std::move(label_name);
    call.label_value = std::move(label_value);
    return call;
  }
  using Script = std::function<std::optional<absl::StatusOr<dao::QueryValue>>(const Call&)>;

  // Keeps a reference and does not own the inner store, which has to outlive this object.
  explicit QueryRecordingStore(dao::MetricsDAO& inner) : inner_(inner) {}

  // The script is swapped under the same mutex that Record holds while running it, so a request
  // sees either the old script or the new one, and a swap waits for a script that is still
  // running.
  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }
  // Without a script, queries go to the real store again. Tests share one recorder, so a script or
  // calls left behind would otherwise show up in the next test's counts.
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = nullptr;
    calls_.clear();
  }
  // Returns a copy made under the lock, so a test can walk through the calls while a running
  // stream goes on adding to the original.
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Writes and label lookups pass straight through, as does Series below. They are not recorded,
  // so a check on the number of calls counts instant and range queries alone.
  absl::Status Create(const grpc::CallContext& ctx, const agent::v1::MetricFamily& f) override {
    return inner_.Create(ctx, f);
  }
  absl::Status CreateMultiple(const grpc::CallContext& ctx,
                              const std::vector<agent::v1::MetricFamily>& f) override {
    return inner_.CreateMultiple(ctx, f);
  }
  absl::StatusOr<std::vector<std::string>> LabelNames(const grpc::CallContext& ctx,
                                                      const std::vector<std::string>& m,
                                                      const std::string& s,
                                                      const std::string& e) override {
    return inner_.LabelNames(ctx, m, s, e);
  }
  absl::StatusOr<std::vector<std::string>> LabelValues(const grpc::CallContext& ctx,
                                                       const std::string& l,
                                                       const std::vector<std::string>& m,
                                                       const std::string& s,
                                                       const std::string& e) override {
    return inner_.LabelValues(ctx, l, m, s, e);
  }
  absl::StatusOr<dao::QueryValue> Query(const grpc::CallContext& ctx, const std::string& query,
                                        const std::string& time, const std::string& label_name,
                                        const std::string& label_value) override {
    // The call is recorded before anything is answered, so a query that the store goes on to
    // reject still counts as having reached it.
    const Call call = MakeCall("query", query, time, "", "", "", label_name, label_value);
    // There are two layers to the result. An empty optional means the script has no opinion and
    // the real store answers; a filled one is returned as it is, whether it holds a value or an
    // error status.
    if (std::optional<absl::StatusOr<dao::QueryValue>> answer = Record(call)) return *answer;
    return inner_.Query(ctx, query, time, label_name, label_value);
  }
  absl::StatusOr<dao::QueryValue> QueryRange(const grpc::CallContext& ctx, const std::string& query,
                                             const std::string& start, const std::string& end,
                                             const std::string& step, const std::string& label_name,
                                             const std::string& label_value) override {
    // The empty third argument is the time, which a range query does not have. Leaving it out
    // would shift start, end and step by one field, and the compiler would accept that because
    // they are all strings.
    const Call call = MakeCall("range", query, "", start, end, step, label_name, label_value);
    if (std::optional<absl::StatusOr<dao::QueryValue>> answer = Record(call)) return *answer;
    return inner_.QueryRange(ctx, query, start, end, step, label_name, label_value);
  }
  absl::StatusOr<std::vector<dao::LabelSet>> Series(const grpc::CallContext& ctx,
                                                    const std::vector<std::string>& m,
                                                    const std::string& s, const std::string& e,
                                                    const std::string& label_name,
                                                    const std::string& label_value) override {
    return inner_.Series(ctx, m, s, e, label_name, label_value);
  }

 private:
  // Recording and running the script happen in one critical section, so the order of calls matches
  // the order in which the script saw them. The mutex is not recursive: a script that called
  // Calls, Reset or SetScript on this store would deadlock. The real store is queried after the
  // lock is released, so a slow query does not hold up Calls.
  std::optional<absl::StatusOr<dao::QueryValue>> Record(const Call& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    if (!script_) return std::nullopt;
    return script_(call);
  }

  // Not owned; the fixture passes the store that lives for the whole process.
  dao::MetricsDAO& inner_;
  std::mutex mutex_;
  // Empty means that queries pass through to the inner store.
  Script script_;
  std::vector<Call> calls_;
};

dao::MetricsDAO& RealVictoriaStore() {
  static dao::MetricsDAO* store =
      victoria::NewVictoriaMetricsDAO(
          *httpclient::Url::Parse("victoriametrics://" + testing::VictoriaUrl().substr(7) + "/"))
          .release();
  return *store;
}

// Held without a trailing newline. Plain answers are compared with "\n" added, whereas the lines
// of a stream are compared as they stand.
constexpr char kInternalErrorDocument[] =
    R"({"errors":[{"title":"Internal Error","detail":"An internal error has occurred","status":"500"}]})";

class MetricsQueryTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since starting servers and importing samples for each test would be
  // slow. The order matters: the recorder wraps the real store, and the servers take the user
  // service and the recorder.
  static void SetUpTestSuite() {
    users_ = new testing::UserServiceFixture();
    store_ = new QueryRecordingStore(RealVictoriaStore());
    rest_ = new RestServer(*users_, store_);
    // The same user service stands behind both servers, so a token issued through rest_ is also
    // accepted by this one, which has no store.
    no_store_ = new RestServer(*users_, nullptr);
    user_a_ = users_->NewUser("promql-a").id;
    user_b_ = users_->NewUser("promql-b").id;
    // Two minutes back: past the store's latency offset and within its look-back window.
    sample_ms_ = absl::ToUnixMillis(absl::Now() - absl::Minutes(2));
    // A fresh name keeps these series apart from whatever else the store already holds, which lets
    // the last check of the confinement test compare an exact answer.
    metric_ = "promql_test_" + testing::UniqueDatabaseName();
    // Builds one line of the Prometheus text format with an explicit timestamp in milliseconds,
    // for example name{job="none"} 3 1700000000123. The closing newline is part of the line, so
    // the three can simply be joined.
    const auto line = [](const std::string& labels, int value) {
      return absl::StrCat(metric_, "{", labels, "} ", value, " ", sample_ms_, "\n");
    };
    // One series for each user and one with no owner at all. Job and value both differ, so a
    // foreign series can be recognised by its value even when a query drops or rewrites its
    // labels.
    ImportPrometheusText(line("vornal_userId=\"" + user_a_ + "\",job=\"a\"", 1) +
                         line("vornal_userId=\"" + user_b_ + "\",job=\"b\"", 2) +
                         line("job=\"none\"", 3));
  }
  // Deletes in the reverse order of creation: the servers hold the recorder and the user service,
  // so they have to go first.
  static void TearDownTestSuite() {
    delete no_store_;
    delete rest_;
    delete store_;
    delete users_;
  }
  void SetUp() override {
    // Has to come before the test body, because a script set by an earlier test may refer to local
    // variables of that test.
    store_->Reset();
    bearer_a_ = "Bearer " + rest_->AccessToken(user_a_);
  }

  // A whole second just after the samples.
  static std::string SampleTime() { return absl::StrCat(sample_ms_ / 1000 + 1); }

  // Static because they are made once per suite, and plain pointers so that TearDownTestSuite
  // decides when they are destroyed rather than the order of static destruction.
  static testing::UserServiceFixture* users_;
  static QueryRecordingStore* store_;
  static RestServer* rest_;
  static RestServer* no_store_;
  static std::string user_a_;
  static std::string user_b_;
  // Milliseconds, used both as the imported timestamp and as the base for SampleTime. With
  // 1700000000123 the query time is 1700000001; since the division truncates and one is added, the
  // query time is later than the sample by at most one second.
  static int64_t sample_ms_;
  static std::string metric_;
  std::string bearer_a_;
};

testing::UserServiceFixture* MetricsQueryTest::users_ = nullptr;
QueryRecordingStore* MetricsQueryTest::store_ = nullptr;
RestServer* MetricsQueryTest::rest_ = nullptr;
RestServer* MetricsQueryTest::no_store_ = nullptr;
std::string MetricsQueryTest::user_a_;
std::string MetricsQueryTest::user_b_;
int64_t MetricsQueryTest::sample_ms_ = 0;
std::string MetricsQueryTest::metric_;

// Extra curl arguments that declare the body as a URL-encoded form. Without this type a POST body
// is not searched for parameters, as the text/plain case below shows.
const std::vector<std::string> kFormBody = {"-H 'Content-Type: application/x-www-form-urlencoded'"};

TEST_F(MetricsQueryTest, WithoutAStoreEveryRouteAnswers503BehindTheGate) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v1/metricsQuery"},
      {"POST", "/v1/metricsQuery"},
      {"GET", "/v1/metricsQueryRange"},
      {"POST", "/v1/metricsQueryRange"},
      {"GET", "/v1/metricsQueryStream"}};
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    // With no token the caller is turned away before learning whether a store exists.
    const Answer refused = no_store_->Call(method, path);
    EXPECT_EQ(refused.status, 403);
    // The body holds a broken escape, which answers 500 where a form gets parsed. A 503 here shows
    // that the missing store is reported whatever the body contains.
    const Answer answer = no_store_->Call(method, path, bearer_a_, "%zz");
    EXPECT_EQ(answer.status, 503);
    EXPECT_TRUE(absl::StrContains(answer.body, "No metrics store is defined")) << answer.body;
  }
}

TEST_F(MetricsQueryTest, MissingParametersAnswer400InTheirOrder) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    std::vector<std::string> extra;
    std::string detail;
  };
  // Parameters are checked in the order query, start, end, step, and the first one missing is
  // named: "query=up&end=2" lacks both start and step and is answered with start. An empty value
  // counts as missing, as in "query=" or "?step=". The query message is worded differently for GET
  // and POST. End and step are demanded of a POST range only; a GET range without them goes on to
  // the store.
  const std::vector<Case> cases = {
      {"GET without query", "GET", "/v1/metricsQuery?time=1", "", {}, "A query param is required"},
      {"GET with an empty query",
       "GET",
       "/v1/metricsQuery?query=",
       "",
       {},
       "A query param is required"},
      {"POST with the query only in the body of another type",
       "POST",
       "/v1/metricsQuery",
       "query=up",
       {"-H 'Content-Type: text/plain'"},
       "A query is required"},
      {"POST multipart",
       "POST",
       "/v1/metricsQuery",
       "--b\r\nContent-Disposition: form-data; name=\"query\"\r\n\r\nup\r\n--b--\r\n",
       {"-H 'Content-Type: multipart/form-data; boundary=b'"},
       "A query is required"},
      {"GET range without start",
       "GET",
       "/v1/metricsQueryRange?query=up&end=1&step=1",
       "",
       {},
       "A start param is required"},
      {"GET range without anything",
       "GET",
       "/v1/metricsQueryRange",
       "",
       {},
       "A query param is required"},
      {"POST instant with an empty query in the body and none in the URL", "POST",
       "/v1/metricsQuery", "query=", kFormBody, "A query is required"},
      {"POST range without query", "POST", "/v1/metricsQueryRange", "start=1", kFormBody,
       "A query is required"},
      {"POST range without start", "POST", "/v1/metricsQueryRange", "query=up&end=2", kFormBody,
       "A start param is required"},
      {"POST range without end", "POST", "/v1/metricsQueryRange", "query=up&start=1&step=1",
       kFormBody, "An end param is required"},
      {"POST range without step", "POST", "/v1/metricsQueryRange?step=", "query=up&start=1&end=2",
       kFormBody, "A step param is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest_->Call(c.method, c.path, bearer_a_, c.body, c.extra);
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_TRUE(absl::StrContains(answer.body, "\"detail\":\"" + c.detail + "\"")) << answer.body;
  }
  // The refusals come from the route itself, so no incomplete query has been sent to the store.
  EXPECT_TRUE(store_->Calls().empty());
}

TEST_F(MetricsQueryTest, AFormThatDoesNotParseAnswers500) {
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::vector<std::string> extra;
  };
  // The prefix "query=up&x=" is 11 bytes long, so with a padding of limit - 10 the last body is
  // limit + 1 bytes, the smallest one over the limit. Other rows carry a usable query next to the
  // broken part, which shows that one bad pair spoils the whole form and that the URL's parameters
  // are held to the same rule as the body's.
  const std::vector<Case> cases = {
      {"a bad escape in the body", "/v1/metricsQuery", "query=up&x=%zz", kFormBody},
      {"a semicolon in the body", "/v1/metricsQuery", "query=up;x=1", kFormBody},
      {"a bad escape in the URL", "/v1/metricsQuery?x=%zz", "query=up", kFormBody},
      {"a content type that does not parse",
       "/v1/metricsQuery",
       "query=up",
       {"-H 'Content-Type: ;;;'"}},
      {"a body over the form limit", "/v1/metricsQueryRange",
       "query=up&x=" + std::string(restendpoint::kMaxFormBodyBytes - 10, 'a'), kFormBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest_->Call("POST", c.path, bearer_a_, c.body, c.extra);
    EXPECT_EQ(answer.status, 500) << answer.body;
    // The full comparison also shows that the parse error's own text does not reach the client.
    EXPECT_EQ(answer.body, std::string(kInternalErrorDocument) + "\n");
  }
  // Has to stand before the next request, which does reach the store and would be recorded.
  EXPECT_TRUE(store_->Calls().empty());
  SCOPED_TRACE("exactly at the limit the form is read");
  const std::string padding(restendpoint::kMaxFormBodyBytes - 11, 'a');
  EXPECT_EQ(
      rest_->Call("POST", "/v1/metricsQuery", bearer_a_, "query=1&x=" + padding, kFormBody).status,
      200);
}

TEST_F(MetricsQueryTest, ParametersReachTheStoreBodyFirstThenUrlAndScopedToTheCaller) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    QueryRecordingStore::Call want;
  };
  // The precedence rules, by row: of a repeated parameter the first value wins (time=5, not 6), a
  // body value beats the same name in the URL, and a name absent from the body is still taken from
  // the URL. A plus sign is decoded as a space, so "up+1" arrives as "up 1". Values are passed on
  // as text: "-5m" and "15s" are not converted, and an unset end or step arrives empty.
  const std::vector<Case> cases = {
      {"GET instant", "GET", "/v1/metricsQuery?query=up&time=5&time=6", "",
       QueryRecordingStore::MakeCall("query", "up", "5", "", "", "")},
      {"POST instant, time in the body", "POST", "/v1/metricsQuery", "query=up&time=7",
       QueryRecordingStore::MakeCall("query", "up", "7", "", "", "")},
      {"POST instant, body before URL", "POST", "/v1/metricsQuery?time=9&query=down",
       "query=up+1&time=8", QueryRecordingStore::MakeCall("query", "up 1", "8", "", "", "")},
      {"POST instant, query in the body, time in the URL", "POST", "/v1/metricsQuery?time=3",
       "query=up", QueryRecordingStore::MakeCall("query", "up", "3", "", "", "")},
      // Prometheus-compatible clients may put the query in the URL of a POST.
      {"POST instant, query only in the URL", "POST", "/v1/metricsQuery?query=up", "",
       QueryRecordingStore::MakeCall("query", "up", "", "", "", "")},
      {"POST range, everything in the URL", "POST",
       "/v1/metricsQueryRange?query=up&start=1&end=2&step=3", "",
       QueryRecordingStore::MakeCall("range", "up", "", "1", "2", "3")},
      {"GET range, end and step unset", "GET", "/v1/metricsQueryRange?query=up&start=-5m", "",
       QueryRecordingStore::MakeCall("range", "up", "", "-5m", "", "")},
      {"POST range in the body", "POST", "/v1/metricsQueryRange", "query=up&start=1&end=2&step=15s",
       QueryRecordingStore::MakeCall("range", "up", "", "1", "2", "15s")},
      {"POST range with the query in the body, the rest in the URL", "POST",
       "/v1/metricsQueryRange?query=down&start=1&end=2&step=3", "query=up",
       QueryRecordingStore::MakeCall("range", "up", "", "1", "2", "3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->Reset();
    // Answering from a script keeps the real store out of it, so rows may use queries such as "up
    // 1" that it would not evaluate, and the answer is the same for each row.
    store_->SetScript([](const QueryRecordingStore::Call&) {
      return std::optional<absl::StatusOr<dao::QueryValue>>(dao::Vector{});
    });
    const Answer answer = rest_->Call(c.method, c.path, bearer_a_, c.body, kFormBody);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_EQ(answer.body, R"({"data":{"result":[],"resultType":"vector"},"status":"success"})"
                           "\n");
    const std::vector<QueryRecordingStore::Call> calls = store_->Calls();
    // Stops the test here if the count is wrong, since calls[0] would not exist after a request
    // that never got to the store.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, c.want.kind);
    EXPECT_EQ(calls[0].query, c.want.query);
    EXPECT_EQ(calls[0].time, c.want.time);
    EXPECT_EQ(calls[0].start, c.want.start);
    EXPECT_EQ(calls[0].end, c.want.end);
    EXPECT_EQ(calls[0].step, c.want.step);
    // The table holds no label pair because it is the same for each row: the caller's own id from
    // the token, whatever the request says.
    EXPECT_EQ(calls[0].label_name, "vornal_userId");
    EXPECT_EQ(calls[0].label_value, user_a_);
  }
}

TEST_F(MetricsQueryTest, QueriesTheStoreRejectsAnswerTheInternalErrorDocument) {
  // No script is set, so these errors come from the real store: unbalanced brackets, an unknown
  // function, a time and a step that do not parse, and a range of two billion steps. Each gives
  // the same fixed document, without the store's explanation.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/v1/metricsQuery?query=sum(("},
      {"GET", "/v1/metricsQuery?query=no_such_function(up)"},
      {"GET", "/v1/metricsQuery?query=up&time=yesterday"},
      {"GET", "/v1/metricsQueryRange?query=up&start=1&end=2&step=abc"},
      {"GET", "/v1/metricsQueryRange?query=up&start=0&end=2000000000&step=1"},
  };
  for (const auto& [method, path] : cases) {
    SCOPED_TRACE(path);
    const Answer answer = rest_->Call(method, path, bearer_a_);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, std::string(kInternalErrorDocument) + "\n");
  }
}

TEST_F(MetricsQueryTest, InstantQueriesSeeOnlyTheCallersSeries) {
  // Each query tries another way around the owner filter: naming the other user, asking for no
  // owner or any owner, selecting by a name pattern, joining with a constant, rewriting the owner
  // label, or reading through a subquery, a time modifier or a WITH template. The filter has to
  // hold for the selectors inside such expressions, not just for a bare metric name.
  const std::vector<std::string> queries = {
      metric_,
      metric_ + "{vornal_userId=\"" + user_b_ + "\"}",
      metric_ + "{vornal_userId=\"\"}",
      metric_ + "{vornal_userId=~\".*\"}",
      "{__name__=~\"" + metric_ + ".*\"}",
      metric_ + " or on() vector(1)",
      "label_replace(" + metric_ + ", \"vornal_userId\", \"x\", \"\", \"\")",
      "max_over_time(" + metric_ + "[5m:1m])",
      metric_ + " @ end()",
      metric_ + " offset 1s",
      "WITH (m = " + metric_ + "{vornal_userId!=\"x\"}) m",
  };
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    // Encoding is needed because the queries contain quotes, braces, spaces and equals signs,
    // which would otherwise be changed or split when the form is parsed.
    const Answer answer = rest_->Call(
        "POST", "/v1/metricsQuery", bearer_a_,
        "query=" + httpclient::PercentEncode(query) + "&time=" + SampleTime(), kFormBody);
    // Stops before parsing, because an error answer has no data to look into.
    ASSERT_EQ(answer.status, 200) << answer.body;
    const nlohmann::json result = nlohmann::json::parse(answer.body)["data"]["result"];
    for (const nlohmann::json& series : result) {
      const nlohmann::json& metric = series["metric"];
      // Falls back to an empty string for series without a job, such as the constant from
      // vector(1), which are allowed.
      const std::string job = metric.value("job", "");
      EXPECT_NE(job, "b") << series;
      EXPECT_NE(job, "none") << series;
      if (series.contains("value")) {
        // A sample is a pair of time and text, so index 1 is the value as a string. The values 2
        // and 3 belong to the other user and to the series without an owner, so they give a leak
        // away even if the job label is gone.
        const std::string value = series["value"][1];
        EXPECT_NE(value, "2") << series;
        EXPECT_NE(value, "3") << series;
      }
    }
    EXPECT_FALSE(absl::StrContains(answer.body, user_b_));
  }
  SCOPED_TRACE("the caller's own series is there");
  // The loop above would also pass if each answer were empty, so this proves that the filter lets
  // the caller's own sample through. The time in the answer is the time of the query, not that of
  // the sample.
  const Answer own =
      rest_->Call("GET", "/v1/metricsQuery?query=" + metric_ + "&time=" + SampleTime(), bearer_a_);
  EXPECT_EQ(own.body, absl::StrCat(R"({"data":{"result":[{"metric":{"__name__":")", metric_,
                                   R"(","job":"a","vornal_userId":")", user_a_, R"("},"value":[)",
                                   SampleTime(),
                                   R"(,"1"]}],"resultType":"vector"},"status":"success"})", "\n"));
}

TEST_F(MetricsQueryTest, TheQueryStreamChecksItsQueryFirstAndWritesOneAnswerPerPeriod) {
  {
    SCOPED_TRACE("no query, bad duration: the query is named");
    // Both parameters are wrong, so the message shows which check comes first.
    const Answer answer = rest_->Call("GET", "/v1/metricsQueryStream?duration=abc", bearer_a_);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(absl::StrContains(answer.body, "A query param is required")) << answer.body;
  }
  {
    SCOPED_TRACE("a bad duration with a query");
    const Answer answer =
        rest_->Call("GET", "/v1/metricsQueryStream?query=up&duration=abc", bearer_a_);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(absl::StrContains(answer.body, "time: invalid duration")) << answer.body;
  }
  {
    SCOPED_TRACE("default period");
    // No duration is given, so the stream uses its own default; the two lines have to arrive
    // between 4 and 6.5 seconds apart, and waiting up to 8 seconds covers both.
    StreamClient client(rest_->Url("/v1/metricsQueryStream?query=" + metric_), bearer_a_);
    ASSERT_TRUE(client.WaitForLines(2, absl::Seconds(8)));
    EXPECT_EQ(client.status(), 200);
    EXPECT_EQ(client.Header("content-type"), "application/x-json-stream");
    const std::vector<StreamLine> lines = client.Lines();
    // At once and a period later; the bounds leave a loaded machine a late tick.
    EXPECT_LT(lines[0].arrived - client.HeadArrived(), std::chrono::seconds(2));
    const auto gap = lines[1].arrived - lines[0].arrived;
    EXPECT_GT(gap, std::chrono::seconds(4));
    EXPECT_LT(gap, std::chrono::milliseconds(6500));
    // Only the beginning is compared, because the real store decides what the result holds at that
    // moment.
    EXPECT_TRUE(absl::StartsWith(lines[0].text, R"({"data":{"result":)")) << lines[0].text;
    const std::vector<QueryRecordingStore::Call> calls = store_->Calls();
    // At least two and not exactly two, since the stream is still open and may have queried again
    // by now.
    ASSERT_GE(calls.size(), 2u);
    // No time is passed on, so the stream does not pin its answers to the moment at which it was
    // opened.
    EXPECT_EQ(calls[0].time, "");
    EXPECT_EQ(calls[0].label_value, user_a_);
  }
}

TEST_F(MetricsQueryTest, AFailingStoreEndsTheQueryStreamWithTheErrorDocument) {
  std::unique_ptr<log::CapturedLog> log = users_->CaptureLog();
  int answered = 0;
  // The counter is captured by reference, so this script must be gone before the test returns; the
  // Reset further down drops it. Calls one and two see 0 and 1 and get a value, the third sees 2
  // and gets the error. That makes three lines: two answers and the error document.
  store_->SetScript([&answered](const QueryRecordingStore::Call&)
                        -> std::optional<absl::StatusOr<dao::QueryValue>> {
    if (answered++ < 2) return absl::StatusOr<dao::QueryValue>(dao::Scalar{{1000, 1.5}});
    return absl::StatusOr<dao::QueryValue>(absl::UnavailableError("store secret text"));
  });
  StreamClient client(rest_->Url("/v1/metricsQueryStream?query=1.5&duration=200ms"), bearer_a_);
  ASSERT_TRUE(client.WaitForEnd(absl::Seconds(5)));
  // Still 200, because the head went out with the first answer and cannot be changed when a later
  // query fails.
  EXPECT_EQ(client.status(), 200);
  EXPECT_EQ(client.Header("content-type"), "application/x-json-stream");
  const std::vector<StreamLine> lines = client.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text,
            R"({"data":{"result":[1,"1.5"],"resultType":"scalar"},"status":"success"})");
  // An exact match, so the store's message stays away from the client. The failure is noted in the
  // log instead.
  EXPECT_EQ(lines[2].text, kInternalErrorDocument);
  EXPECT_TRUE(log->Contains("Failed retrieving metrics"));

  SCOPED_TRACE("failing at once: status 500");
  store_->Reset();
  store_->SetScript([](const QueryRecordingStore::Call&) {
    return std::optional<absl::StatusOr<dao::QueryValue>>(absl::UnavailableError("down"));
  });
  // Here the very first query fails before anything has been written, so the status can still
  // carry the error.
  StreamClient failed(rest_->Url("/v1/metricsQueryStream?query=up"), bearer_a_);
  ASSERT_TRUE(failed.WaitForEnd(absl::Seconds(5)));
  EXPECT_EQ(failed.status(), 500);
  ASSERT_EQ(failed.Lines().size(), 1u);
  EXPECT_EQ(failed.Lines()[0].text, kInternalErrorDocument);
}

TEST_F(MetricsQueryTest, AClosedClientEndsTheQueryStream) {
  // Reads how many requests on the stream route have been finished, taken from the sample count of
  // the duration histogram. A route that has not been observed yet has no entry and counts as 0.
  // That zero is spelled as uint64_t because both returns of the lambda must have the same type.
  const auto ended = [&] {
    for (const prometheus::MetricFamily& family : rest_->registry().Collect()) {
      if (family.name != "http_request_duration_secs") continue;
      for (const prometheus::ClientMetric& metric : family.metric) {
        if (metric.label.size() == 1 && metric.label[0].value == "/v1/metricsQueryStream") {
          return metric.histogram.sample_count;
        }
      }
    }
    return uint64_t{0};
  };
  // Earlier tests may have used the same route on the same server, so the check is for an increase
  // by one and not for a fixed number.
  const uint64_t before = ended();
  // With a period of 24 hours no second answer falls due during the test. The end of the stream
  // must therefore come from noticing that the client left, not from a failed write.
  StreamClient client(rest_->Url("/v1/metricsQueryStream?query=up&duration=24h"), bearer_a_);
  ASSERT_TRUE(client.WaitForLines(1, absl::Seconds(5)));
  client.Close();
  // The server notices the closed connection in its own time, so the count is polled for up to two
  // seconds instead of being read once.
  const absl::Time deadline = absl::Now() + absl::Seconds(2);
  while (ended() == before && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(10));
  EXPECT_EQ(ended(), before + 1) << "the stream ended once the client left";
  // Just the query for the first line; closing the connection did not set off another.
  EXPECT_EQ(store_->Calls().size(), 1u);
}

}  // namespace
}  // namespace vornal::resttest
