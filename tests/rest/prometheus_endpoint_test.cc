// The Prometheus-compatible query API of the vornal-api binary on its own listeners, against a
// real VictoriaMetrics holding the series of two users and one of nobody's, with curl and
// promtool (Debian's prometheus package) as the clients.

#include "cmd/api/prometheusendpoint/prometheus_endpoint.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/settings/option_spec.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "internal/http/listener.h"
#include "internal/sched/worker_pool.h"
#include "nlohmann/json.hpp"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

// Drives the query API from outside, over HTTP with curl and through promtool, and checks whose
// series come back, what the error objects look like and how the listeners start and stop. The
// first suite imports samples whose value tells their owner, then shares one server process among
// its tests. There a request is built by Call or Promtool, Data checks the success envelope, and
// ExpectOnlyA searches the raw text for traces of other owners. The listener cases each start a
// process without a metrics store, so 503 is their sign of an accepted login. The shutdown case
// builds the endpoint inside the test process instead.
constexpr char kBadRequestQuery[] =
    R"({"error":"A query param is required","errorType":"Bad Request","status":"error"})"
    "\n";
constexpr char kInternalError[] =
    R"({"error":"An internal error has occurred","errorType":"Internal Error","status":"error"})"
    "\n";
// Sent with the user name admin by Promtool and AdminBasic. No argument or variable passed in
// these tests sets it, so it has to match what a process started by ApiProcess accepts.
constexpr char kAdminPassword[] = "test-admin-password";
// Owner label of the fourth imported series. It must equal the id the server scopes the admin
// login to, or the promtool cases would not find their value 4.
constexpr char kAdminUserID[] = "c9t2r0q4s6p8n1h3k5f7";

// Makes one shell word of any text by single-quoting it, which switches off every other special
// character. The result may be joined to other command text: it's becomes 'it'\''s'.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so this closes the string, adds an
      // escaped quote and opens the string again.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Output and exit code of a shell command.
std::pair<std::string, int> RunShell(const std::string& command) {
  std::string out;
  // The redirect is added to the end of the text, so in a pipeline or a list of commands it covers
  // only the last one.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  // Called only once the output has been read to its end; closing the pipe earlier could break a
  // command that is still writing.
  const int status = ::pclose(pipe);
  // The exit code has a meaning only after a normal exit. A command ended by a signal gives -1, as
  // does a failed popen.
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Waits for a log line holding the prefix and reads the number right after it: with a prefix
// ending in "on port ", the line "... on port 41234" gives 41234. The result is 0 when the line
// does not come, so callers check for 0 before they build a URL.
int PortOf(app::ApiProcess& api, const std::string& prefix) {
  const std::optional<std::string> line = api.WaitForLine(prefix);
  if (!line.has_value()) return 0;
  return std::atoi(line->substr(line->find(prefix) + prefix.size()).c_str());
}

// Keeps its state in static members that are filled once, before the suite's first test. Tests
// share the process and the series, so a test that changed either would affect those after it.
class PrometheusEndpointTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first because NewUser and NewKey write through its stores. The user ids must in turn
    // exist before the sample text is built, as they become label values in it.
    binary_ = new BinaryStores();
    user_a_ = new std::string(NewUser("a"));
    user_b_ = new std::string(NewUser("b"));
    key_a_ = new std::string(NewKey(*user_a_));
    metric_ = new std::string("prom_api_" + testing::UniqueDatabaseName());
    label_b_ = new std::string("only_b_" + testing::UniqueDatabaseName());
    // Two minutes back puts both samples in the past, yet recent enough for an instant query
    // without a time, as promtool sends one, to find them.
    sample_s_ = absl::ToUnixSeconds(absl::Now() - absl::Minutes(2));
    const auto line = [](const std::string& labels, int value, int64_t at) {
      // The import format takes timestamps in milliseconds while sample_s_ holds seconds, hence
      // the factor 1000.
      return absl::StrCat(*metric_, "{", labels, "} ", value, " ", at * 1000, "\n");
    };
    std::string text;
    // Two samples 60 seconds apart let a range query over that minute with step 60 return two
    // points.
    for (int64_t at : {sample_s_ - 60, sample_s_}) {
      // The value names the owner in every later check: 1 is user A, 2 is user B, 3 has no owner
      // and 4 is the administrator.
      text += line("vornal_userId=\"" + *user_a_ + "\",job=\"a\"", 1, at);
      // Only B's series carries this extra label, so a leak shows even in answers that list label
      // names and no values.
      text += line("vornal_userId=\"" + *user_b_ + "\",job=\"b\"," + *label_b_ + "=\"x\"", 2, at);
      // Has no user label at all, so it would surface if a query ran without a filter or with one
      // for an empty user id.
      text += line("job=\"none\"", 3, at);
      text += line(std::string("vornal_userId=\"") + kAdminUserID + "\",job=\"admin\"", 4, at);
    }
    ImportPrometheusText(text);
    api_ = new app::ApiProcess(
        {"--metrics-store-url=victoriametrics://" + testing::VictoriaUrl().substr(7) + "/"},
        {{"MONGO_URL", binary_->mongo_url}});
    port_ = PortOf(*api_, "Listening for Prometheus via http on port ");
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    ASSERT_NE(port_, 0) << api_->Stderr();
  }
  static void TearDownTestSuite() {
    // The process goes before binary_, whose database it was started on.
    delete api_;
    delete binary_;
    delete user_a_;
    delete user_b_;
    delete key_a_;
    delete metric_;
    delete label_b_;
  }

  // The unique part keeps users of repeated runs apart. The id is read after Create because
  // nothing here sets it, and it is the value the series carry in vornal_userId.
  static std::string NewUser(const std::string& name) {
    model::User user;
    user.email = absl::StrCat("prom-", name, "-", testing::UniqueDatabaseName(), "@example.com");
    user.username = user.email;
    EXPECT_TRUE(binary_->stores.users_dao->Create(user).ok());
    return user.id;
  }
  // Returns the key text, which is likewise there only after Create. The user string is stored as
  // given and not looked up, which lets the last test make a key with an empty owner.
  static std::string NewKey(const std::string& user) {
    model::ApiKey key;
    key.description = "prometheus";
    key.created_by_user_id = user;
    EXPECT_TRUE(binary_->stores.api_keys_dao->Create(key).ok());
    return key.key;
  }

  static std::string Url(const std::string& path) {
    return absl::StrCat("http://127.0.0.1:", port_, path);
  }
  // A call as user A (or without credentials).
  static Answer Call(const std::string& method, const std::string& path,
                     const std::string& body = "", std::vector<std::string> extra = {},
                     bool credentials = true) {
    // The options are pieces of shell text, so the header, which contains spaces, has to be
    // quoted. The vector is taken by value, so appending here leaves a shared list such as kForm
    // unchanged.
    extra.push_back("-X " + method);
    if (credentials) extra.push_back("-H " + Quoted("Authorization: Bearer " + *key_a_));
    // A body given with any other method is dropped, so the GET cases must carry their parameters
    // in the path.
    const bool send_body = method == "POST" || method == "PUT";
    return Curl(Url(path), extra, body, send_body);
  }
  // In seconds, as the query parameters take it, unlike the milliseconds of the import.
  static std::string At() { return absl::StrCat(sample_s_); }
  static std::string Promtool(const std::string& args,
                              const std::string& password = kAdminPassword) {
    // Ends with the server URL, so flags belong in args and the caller appends the expression or
    // label name after it. The password goes unquoted into both a shell command and a URL and must
    // hold no character special to either.
    return absl::StrCat("promtool query ", args, " http://admin:", password, "@127.0.0.1:", port_);
  }

  // The data member of a success answer; fails the test for any other.
  static nlohmann::json Data(const Answer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    const nlohmann::json document = nlohmann::json::parse(answer.body, nullptr, false);
    EXPECT_EQ(document.value("status", ""), "success") << answer.body;
    return document.contains("data") ? document["data"] : nlohmann::json();
  }
  // Fails the test when any foreign series shows in `text`.
  static void ExpectOnlyA(const std::string& text) {
    // Works on the raw text, so a foreign id is found wherever it stands: in a label set, a list
    // of values or a message.
    EXPECT_FALSE(absl::StrContains(text, *user_b_)) << text;
    EXPECT_FALSE(absl::StrContains(text, *label_b_)) << text;
    // The quotes are part of the search, so that only a complete JSON string counts and not the
    // word inside a longer text.
    EXPECT_FALSE(absl::StrContains(text, "\"none\"")) << text;
    EXPECT_FALSE(absl::StrContains(text, "\"admin\"")) << text;
    EXPECT_FALSE(absl::StrContains(text, kAdminUserID)) << text;
  }

  static BinaryStores* binary_;
  static app::ApiProcess* api_;
  // Port of the plain Prometheus listener; the main API of the same process has another one, given
  // by ListeningPort().
  static int port_;
  static std::string* user_a_;
  static std::string* user_b_;
  static std::string* key_a_;
  // Unique for each run, so that exact counts such as one series hold even if the store has data
  // from elsewhere.
  static std::string* metric_;
  static std::string* label_b_;
  // Unix seconds of the later sample; the earlier one lies 60 seconds before it.
  static int64_t sample_s_;
};

BinaryStores* PrometheusEndpointTest::binary_ = nullptr;
app::ApiProcess* PrometheusEndpointTest::api_ = nullptr;
int PrometheusEndpointTest::port_ = 0;
std::string* PrometheusEndpointTest::user_a_ = nullptr;
std::string* PrometheusEndpointTest::user_b_ = nullptr;
std::string* PrometheusEndpointTest::key_a_ = nullptr;
std::string* PrometheusEndpointTest::metric_ = nullptr;
std::string* PrometheusEndpointTest::label_b_ = nullptr;
int64_t PrometheusEndpointTest::sample_s_ = 0;

const std::vector<std::string> kForm = {"-H 'Content-Type: application/x-www-form-urlencoded'"};

TEST_F(PrometheusEndpointTest, ErrorsAreThePrometheusErrorObject) {
  {
    // The whole body is compared, with its closing newline. The text differs from the one for a
    // POST without a query, which is in the table below.
    const Answer answer = Call("GET", "/api/v1/query");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_EQ(answer.body, kBadRequestQuery);
  }
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string error;
  };
  // Each range case adds one parameter to the one before, which pins the order of the checks: with
  // only query present, start, end and step are all missing and the answer names start; with start
  // added it names end. Missing parameters give 400, while input that is present but cannot be
  // parsed or evaluated gives 500 with one general text.
  const std::vector<Case> cases = {
      {"POST without query", "POST", "/api/v1/query", "time=1", 400, "A query is required"},
      {"GET range without start", "GET", "/api/v1/query_range?query=up", "", 400,
       "A start param is required"},
      {"POST range without end", "POST", "/api/v1/query_range", "query=up&start=1", 400,
       "An end param is required"},
      {"POST range without step", "POST", "/api/v1/query_range", "query=up&start=1&end=2", 400,
       "A step param is required"},
      {"GET series without match", "GET", "/api/v1/series", "", 400, "A match[] param is required"},
      {"POST series without match", "POST", "/api/v1/series", "start=1", 400,
       "A match[] multipart form value is required"},
      {"a bad form", "POST", "/api/v1/query", "query=up&%zz", 500,
       "An internal error has occurred"},
      {"a syntax error", "GET", "/api/v1/query?query=sum((", "", 500,
       "An internal error has occurred"},
      {"an unknown function", "GET", "/api/v1/query?query=nope(up)", "", 500,
       "An internal error has occurred"},
      {"a bad step", "GET", "/api/v1/query_range?query=up&start=1&end=2&step=abc", "", 500,
       "An internal error has occurred"},
      {"a bad time", "GET", "/api/v1/query?query=up&time=yesterday", "", 500,
       "An internal error has occurred"},
      {"an empty selector on POST", "POST", "/api/v1/series", "match[]=", 500,
       "An internal error has occurred"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Call(c.method, c.path, c.body, kForm);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    // nlohmann::json keeps object keys sorted, so dump() writes error, errorType, status in that
    // order and the answer can be compared byte for byte.
    nlohmann::json want = {{"error", c.error},
                           {"errorType", c.status == 400 ? "Bad Request" : "Internal Error"},
                           {"status", "error"}};
    EXPECT_EQ(answer.body, want.dump() + "\n");
  }
}

TEST_F(PrometheusEndpointTest, UnknownRoutesAndMethodsAnswerEmptyWithoutCredentials) {
  struct Case {
    std::string method, path;
    int status;
  };
  // No credentials are sent, so 404 and 405 here mean that routing is decided before the login is
  // checked.
  const std::vector<Case> cases = {{"PUT", "/api/v1/query", 405},
                                   {"GET", "/api/v1/metadata", 404},
                                   {"GET", "/debug/pprof/", 404},
                                   {"GET", "/v1/health", 404},
                                   {"GET", "/metrics", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Answer answer = Call(c.method, c.path, "", {}, /*credentials=*/false);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, "");
  }
  EXPECT_TRUE(api_->WaitForLine("Request for unsupported route").has_value());
  // Known routes do ask for credentials, and do so before they look at parameters: the series path
  // lacks its required match[] and still gives 403, not 400.
  for (const std::string path : {"/api/v1/query?query=up", "/api/v1/labels", "/api/v1/series"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(Call("GET", path, "", {}, /*credentials=*/false).status, 403);
  }
}

TEST_F(PrometheusEndpointTest, PostParametersComeFromTheBodyFirst) {
  {
    SCOPED_TRACE("instant at the body's time");
    // The two times disagree on purpose. At time 1, in 1970, the metric has no sample, so one
    // result stamped sample_s_ shows that the body's value was used.
    const nlohmann::json data =
        Data(Call("POST", "/api/v1/query?time=1", "query=" + *metric_ + "&time=" + At(), kForm));
    ASSERT_EQ(data["result"].size(), 1u) << data;
    EXPECT_EQ(data["result"][0]["value"][0], sample_s_);
    // Sample values are strings in the Prometheus format, timestamps are numbers. The value 1
    // marks the series as A's.
    EXPECT_EQ(data["result"][0]["value"][1], "1");
  }
  {
    // Prometheus-compatible clients may send the query in the URL of a POST.
    SCOPED_TRACE("instant with the query in the URL and an empty form");
    const nlohmann::json data = Data(
        Call("POST", absl::StrCat("/api/v1/query?query=", *metric_, "&time=", At()), "", kForm));
    ASSERT_EQ(data["result"].size(), 1u) << data;
    EXPECT_EQ(data["result"][0]["value"][1], "1");
  }
  {
    SCOPED_TRACE("range in the body");
    // From sample_s_ - 60 to sample_s_ with step 60 there are two evaluation times, both ends
    // included, hence two values.
    const nlohmann::json data = Data(
        Call("POST", "/api/v1/query_range",
             absl::StrCat("query=", *metric_, "&start=", sample_s_ - 60, "&end=", At(), "&step=60"),
             kForm));
    EXPECT_EQ(data["resultType"], "matrix");
    ASSERT_EQ(data["result"].size(), 1u) << data;
    EXPECT_EQ(data["result"][0]["values"].size(), 2u) << data;
  }
}

TEST_F(PrometheusEndpointTest, EveryRouteAnswersOnlyTheCallersSeries) {
  const std::string m = *metric_;
  // Plain selectors, valid both as a query and as match[]. Those that name B or the series without
  // an owner must succeed with nothing foreign in the answer, not fail.
  const std::vector<std::string> selectors = {
      m,
      m + "{vornal_userId=\"" + *user_b_ + "\"}",
      m + "{job=\"none\"}",
      m + "{vornal_userId=~\".*\"}",
      "{__name__=~\"" + m + ".*\"}",
  };
  // Full expressions, which only the query routes accept. Each puts the selector in another place,
  // such as a function, a subquery, a modifier or a WITH template, where the user filter still has
  // to reach it; label_replace even overwrites the user label in the result.
  const std::vector<std::string> queries = {
      m + " or on() vector(1)",
      "label_replace(" + m + ", \"vornal_userId\", \"x\", \"\", \"\")",
      "max_over_time(" + m + "[2m:1m])",
      m + " @ end()",
      m + " offset 1s",
      "WITH (s = " + m + "{vornal_userId!=\"\"}) s",
  };
  // Selectors contain quotes, braces and equals signs, which would otherwise be misread in a URL
  // or a form body.
  const auto encode = [](const std::string& text) { return httpclient::PercentEncode(text); };
  for (const std::string& selector : selectors) {
    SCOPED_TRACE(selector);
    const std::string q = encode(selector);
    for (const Answer& answer :
         {Call("GET", "/api/v1/query?query=" + q + "&time=" + At()),
          Call("POST", "/api/v1/query", "query=" + q + "&time=" + At(), kForm),
          Call("GET", absl::StrCat("/api/v1/query_range?query=", q, "&start=", sample_s_ - 60,
                                   "&end=", At(), "&step=60")),
          Call("GET", "/api/v1/series?match[]=" + q + "&start=" + At()),
          Call("POST", "/api/v1/series", "match[]=" + q, kForm),
          Call("GET", "/api/v1/labels?match[]=" + q),
          Call("POST", "/api/v1/labels", "match[]=" + q, kForm),
          Call("GET", "/api/v1/label/job/values?match[]=" + q),
          Call("POST", "/api/v1/label/vornal_userId/values", "match[]=" + q, kForm)}) {
      // Called for its checks alone. An error answer holds no foreign series either and would pass
      // ExpectOnlyA by itself.
      Data(answer);
      ExpectOnlyA(answer.body);
    }
  }
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    const Answer answer =
        Call("POST", "/api/v1/query", "query=" + encode(query) + "&time=" + At(), kForm);
    Data(answer);
    ExpectOnlyA(answer.body);
  }
  // Without this part an API that returned nothing to anyone would pass all the checks above.
  SCOPED_TRACE("A's own data is there");
  const nlohmann::json series = Data(Call("GET", "/api/v1/series?match[]=" + m));
  ASSERT_EQ(series.size(), 1u) << series;
  EXPECT_EQ(series[0],
            nlohmann::json({{"__name__", m}, {"job", "a"}, {"vornal_userId", *user_a_}}));
  // No selector is given, so the question goes to the whole store, and still A's id is the only
  // value listed.
  EXPECT_EQ(Data(Call("GET", "/api/v1/label/vornal_userId/values")),
            nlohmann::json::array({*user_a_}));
  const nlohmann::json names = Data(Call("GET", "/api/v1/labels"));
  EXPECT_NE(std::find(names.begin(), names.end(), "job"), names.end()) << names;
}

TEST_F(PrometheusEndpointTest, SeriesTakeEverySelectorAndLabelPathsStayOneSegment) {
  const std::string m = *metric_;
  {
    SCOPED_TRACE("GET with two selectors: the union");
    // Decoded, the selectors ask for job "a", job "zzz" and a metric up with job "q". Only the
    // first matches, so the union has one series, while an intersection or the last selector alone
    // would give none.
    const nlohmann::json series =
        Data(Call("GET", "/api/v1/series?match[]=" + m + "%7Bjob%3D%22a%22%7D&match[]=" + m +
                             "%7Bjob%3D%22zzz%22%7D&match[]=up%7Bjob%3D%22q%22%7D"));
    EXPECT_EQ(series.size(), 1u) << series;
  }
  {
    SCOPED_TRACE("POST with the selector only in the URL");
    const nlohmann::json series = Data(Call("POST", "/api/v1/series?match[]=" + m, "", kForm));
    EXPECT_EQ(series.size(), 1u) << series;
  }
  // Decoded, the first two are a/b and x?match[]=up. Pasted unescaped into a request to the store,
  // they would add a path segment or a query parameter; kept as one label name they match no label
  // and give an empty list.
  for (const std::string label : {"a%2Fb", "x%3Fmatch%5B%5D%3Dup", "__name__", "no_such_label"}) {
    SCOPED_TRACE(label);
    const Answer answer = Call("GET", "/api/v1/label/" + label + "/values");
    const nlohmann::json values = Data(answer);
    ExpectOnlyA(answer.body);
    if (label == "__name__") {
      EXPECT_NE(std::find(values.begin(), values.end(), m), values.end()) << values;
    } else {
      EXPECT_EQ(values, nlohmann::json::array()) << values;
    }
  }
  SCOPED_TRACE("a dot-dot segment is cleaned away by a redirect, never sent on");
  EXPECT_EQ(Call("GET", "/api/v1/label/../values").status, 301);
  // Percent-encoded dots get the same redirect, so writing them that way does not get past the
  // path cleaning.
  EXPECT_EQ(Call("GET", "/api/v1/label/%2E%2E/values").status, 301);
}

TEST_F(PrometheusEndpointTest, PromtoolQueriesAsTheAdministrator) {
  const std::string m = *metric_;
  {
    // The administrator is scoped like any other user: value 4 is the admin series, and A's value
    // 1 must not appear.
    const auto [out, code] = RunShell(Promtool("instant") + " " + Quoted(m));
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(absl::StrContains(out, "=> 4 @[")) << out;
    EXPECT_FALSE(absl::StrContains(out, "=> 1 @[")) << out;
  }
  {
    const auto [out, code] = RunShell(Promtool("instant --time=" + At()) + " " + Quoted(m));
    EXPECT_EQ(code, 0) << out;
    // With a fixed time the printed timestamp is known too, so value and time are matched
    // together.
    EXPECT_TRUE(absl::StrContains(out, absl::StrCat("=> 4 @[", sample_s_, "]"))) << out;
    EXPECT_FALSE(absl::StrContains(out, *user_a_)) << out;
    EXPECT_FALSE(absl::StrContains(out, *user_b_)) << out;
  }
  {
    const auto [out, code] = RunShell(
        Promtool(absl::StrCat("range --start=", sample_s_ - 60, " --end=", At(), " --step=1m")) +
        " " + Quoted(m));
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(absl::StrContains(out, absl::StrCat("4 @[", sample_s_, "]"))) << out;
    EXPECT_FALSE(absl::StrContains(out, "\"b\"")) << out;
  }
  {
    // The second selector asks for B's series by its job and must add nothing to the union.
    const auto [out, code] = RunShell(Promtool("series --match=" + Quoted(m + "{job=\"admin\"}") +
                                               " --match=" + Quoted(m + "{job=\"b\"}")));
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(absl::StrContains(out, "admin")) << out;
    EXPECT_FALSE(absl::StrContains(out, *user_b_)) << out;
  }
  {
    // The command takes a label name after the server URL and lists that label's values, here the
    // jobs the administrator may see.
    const auto [out, code] = RunShell(Promtool("labels") + " job");
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(absl::StrContains(out, "admin")) << out;
    EXPECT_FALSE(absl::StrContains(out, "none")) << out;
  }
  {
    // The expression is valid, so the failure comes from the login: promtool exits with an error
    // and shows the 403.
    const auto [out, code] = RunShell(Promtool("instant", "wrong-password") + " up");
    EXPECT_NE(code, 0) << out;
    EXPECT_TRUE(absl::StrContains(out, "403")) << out;
  }
}

}  // namespace
}  // namespace vornal::resttest

namespace vornal::resttest {
namespace {

// The endpoint's listeners, each case on a binary of its own (no metrics store).
class PrometheusListenersTest : public ::testing::Test {
 protected:
  static std::string AdminBasic() { return "-u " + Quoted(std::string("admin:") + kAdminPassword); }
  // A self-signed certificate and its key in a fresh directory.
  static std::pair<std::string, std::string> Certificate() {
    // A directory of its own for each call, so that certificates of different tests do not
    // overwrite each other.
    const std::string dir =
        ::testing::TempDir() + "/prometheus_tls_" + testing::UniqueDatabaseName();
    EXPECT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    const std::string crt = dir + "/server.crt";
    const std::string key = dir + "/server.key";
    // -nodes leaves the private key unencrypted, so it can be loaded without a passphrase.
    EXPECT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                           "-nodes -subj /CN=localhost -days 1 -keyout " +
                           key + " -out " + crt + " 2>/dev/null")
                              .c_str()),
              0);
    return {crt, key};
  }
};

TEST_F(PrometheusListenersTest, WithoutAStoreEveryRouteIsGatedThenAnswers503) {
  app::ApiProcess api({});
  const int port = PortOf(api, "Listening for Prometheus via http on port ");
  ASSERT_NE(port, 0) << api.Stderr();
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const std::string base = absl::StrCat("http://127.0.0.1:", port);
  for (const std::string path : {"/api/v1/query", "/api/v1/query_range", "/api/v1/series",
                                 "/api/v1/labels", "/api/v1/label/job/values"}) {
    for (const std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(method + " " + path);
      EXPECT_EQ(Curl(base + path, {"-X " + method}).status, 403);
      // The POST carries a malformed form and the GET none of the required parameters, yet both
      // give 503: the missing store is reported before any parameter is read.
      const Answer answer =
          Curl(base + path, {"-X " + method, AdminBasic()}, "%zz", method == "POST");
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(
          answer.body,
          R"({"error":"No metrics store is defined","errorType":"Service Unavailable","status":"error"})"
          "\n");
    }
  }
}

TEST_F(PrometheusListenersTest, APortInUseEndsTheProcess) {
  // Port 0 lets the system pick a free port. The listener has to stay alive until the process has
  // exited, or the port would be free again.
  absl::StatusOr<std::unique_ptr<http::Listener>> held = http::newListener(0);
  ASSERT_TRUE(held.ok()) << held.status();
  app::ApiProcess api({absl::StrCat("--prometheus-port=", (*held)->Port())});
  EXPECT_TRUE(app::ExitedWith(api.WaitForExit(), 1)) << api.Stderr();
  EXPECT_TRUE(absl::StrContains(api.Stderr(), "Failed listening")) << api.Stderr();
}

TEST_F(PrometheusListenersTest, AMissingCertificateEndsTheProcessAfterThePlainListener) {
  const std::string missing = ::testing::TempDir() + "/no-such-" + testing::UniqueDatabaseName();
  // The key path is empty as well, but the message expected below names the certificate, so that
  // is what gets reported.
  app::ApiProcess api({"--tls-crt=" + missing, "--tls-key=", "--tls-port=0"});
  EXPECT_TRUE(app::ExitedWith(api.WaitForExit(), 1)) << api.Stderr();
  // Read after the exit, so the log is complete and positions in it give the order of events.
  const std::string err = api.Stderr();
  const size_t plain = err.find("Listening for Prometheus via http on port ");
  const size_t fatal = err.find("Non-existent TLS cert file: " + missing);
  ASSERT_NE(plain, std::string::npos) << err;
  ASSERT_NE(fatal, std::string::npos) << err;
  EXPECT_LT(plain, fatal);
}

TEST_F(PrometheusListenersTest, TlsSpeaksBothProtocolsAndThePlainPortOnlyHttp11) {
  const auto [crt, key] = Certificate();
  // TLS port 0 asks for a free port, which is then read from the log line of the TLS listener.
  app::ApiProcess api({"--tls-crt=" + crt, "--tls-key=" + key, "--tls-port=0"});
  const int port = PortOf(api, "Listening for Prometheus via http on port ");
  const int tls_port = PortOf(api, "Listening for Prometheus via http+tls on port ");
  ASSERT_NE(port, 0) << api.Stderr();
  ASSERT_NE(tls_port, 0) << api.Stderr();
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const std::string path = "/api/v1/query?query=up";
  for (const std::string protocol : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(protocol);
    // -k is needed because the certificate is self-signed. curl prints the protocol version it
    // really used, so a silent fall back from HTTP/2 would show; 503 means the login passed and no
    // store is set.
    const auto [out, code] =
        RunShell(absl::StrCat("curl -sS -k -o /dev/null -w '%{http_version} %{http_code}' ",
                              protocol, " ", AdminBasic(), " https://127.0.0.1:", tls_port, path));
    EXPECT_EQ(out, std::string(protocol == "--http2" ? "2" : "1.1") + " 503");
  }
  const auto [plain, plain_code] =
      RunShell(absl::StrCat("curl -sS -o /dev/null -w '%{http_version} %{http_code}' --http1.1 ",
                            AdminBasic(), " http://127.0.0.1:", port, path));
  EXPECT_EQ(plain, "1.1 503");
  // With prior knowledge curl speaks HTTP/2 at once, without TLS or an upgrade. How the server
  // turns that down is left open, so only an answer in version 2 fails the test, and the time
  // limit ends the wait if none comes.
  const auto [h2c, h2c_code] =
      RunShell(absl::StrCat("curl -sS --max-time 5 -o /dev/null -w '%{http_version} %{http_code}' "
                            "--http2-prior-knowledge ",
                            AdminBasic(), " http://127.0.0.1:", port, path));
  EXPECT_FALSE(absl::StartsWith(h2c, "2 ")) << h2c;
}

TEST_F(PrometheusListenersTest, AnUnloadableCertificateEndsOnlyTheTlsLoop) {
  const std::string dir = ::testing::TempDir() + "/prometheus_bad_" + testing::UniqueDatabaseName();
  // Both files exist but hold no PEM data, so startup gets past the check for a missing file and
  // fails only when the pair is loaded.
  ASSERT_EQ(
      std::system(("mkdir -p " + dir + " && echo junk > " + dir + "/c && echo junk > " + dir + "/k")
                      .c_str()),
      0);
  app::ApiProcess api({"--tls-crt=" + dir + "/c", "--tls-key=" + dir + "/k", "--tls-port=0"});
  const int port = PortOf(api, "Listening for Prometheus via http on port ");
  ASSERT_NE(port, 0) << api.Stderr();
  EXPECT_TRUE(api.WaitForLine("Failed serving http+tls connections").has_value()) << api.Stderr();
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  // The process is still running and its plain listener still serves: 503 is the normal answer
  // without a store.
  EXPECT_EQ(Curl(absl::StrCat("http://127.0.0.1:", port, "/api/v1/labels"), {AdminBasic()}).status,
            503);
}

}  // namespace
}  // namespace vornal::resttest

namespace vornal::resttest {
namespace {

// Shutdown, in process: the settings come from the environment, as in the binary.
TEST(PrometheusEndpointShutdown, ClosesOnlyThePlainListener) {
  const std::string dir =
      ::testing::TempDir() + "/prometheus_shutdown_" + testing::UniqueDatabaseName();
  ASSERT_EQ(std::system(("mkdir -p " + dir +
                         " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                         "-nodes -subj /CN=localhost -days 1 -keyout " +
                         dir + "/k -out " + dir + "/c 2>/dev/null")
                            .c_str()),
            0);
  // Set before the options are registered and the endpoint is built, so that its settings can take
  // these values; port 0 again means any free port.
  setenv("PROMETHEUS_PORT", "0", 1);
  setenv("PROMETHEUS_TLS_PORT", "0", 1);
  setenv("TLS_CRT", (dir + "/c").c_str(), 1);
  setenv("TLS_KEY", (dir + "/k").c_str(), 1);
  for (const settings::OptionSpec& option : settings::AllOptions()) {
    settings::Global().Add(option);
  }
  // In place before the endpoint is created, so that the message logged by Shutdown is caught.
  log::CapturedLog captured;
  testing::UserServiceFixture users;
  // Declared before the endpoint, as the users fixture is, and so destroyed after it, because the
  // endpoint is built on both.
  sched::WorkerPool pool;
  std::unique_ptr<prometheusendpoint::PrometheusEndpoint> endpoint =
      prometheusendpoint::PrometheusEndpoint::New(
          restendpoint::NewAuthorizationMiddleware(
              *users.stores().api_keys_dao, *users.stores().tokens_dao, *users.stores().users_dao),
          nullptr, pool, http::HttpServer::Options());
  ASSERT_NE(endpoint->Port(), 0);
  ASSERT_NE(endpoint->TlsPort(), 0);
  const std::string plain = absl::StrCat("http://127.0.0.1:", endpoint->Port(), "/api/v1/labels");
  const std::string tls = absl::StrCat("https://127.0.0.1:", endpoint->TlsPort(), "/api/v1/labels");
  // 403 without credentials shows that the listener is up and answering; both are tested first so
  // that the change after Shutdown has a meaning.
  EXPECT_EQ(Curl(plain).status, 403);
  EXPECT_EQ(Curl(tls).status, 403);
  endpoint->Shutdown(absl::Now() + absl::Seconds(2));
  EXPECT_TRUE(captured.Contains("Prometheus endpoint shutdown"));
  // Curl gives status 0 when no HTTP answer arrived at all.
  EXPECT_EQ(Curl(plain).status, 0) << "refused";
  EXPECT_EQ(Curl(tls).status, 403) << "the TLS server goes on";
  // The environment belongs to the whole test process, so leftovers could reach tests that run
  // later.
  for (const char* name : {"PROMETHEUS_PORT", "PROMETHEUS_TLS_PORT", "TLS_CRT", "TLS_KEY"}) {
    unsetenv(name);
  }
}

// A key whose caller is empty carries no identity: as a scope it would match every series
// without the user label. Every query form refuses it, on both endpoints, and nothing is read.
TEST_F(PrometheusEndpointTest, AnEmptyCallerIsRefusedByEveryQueryForm) {
  // The key itself is stored and valid; only its owner is empty. The 403 below therefore comes
  // from the missing identity, not from an unknown key.
  const std::string key = NewKey("");
  const std::string main = absl::StrCat("http://127.0.0.1:", api_->ListeningPort());
  // Percent-encoded form of a selector by metric name, {__name__="..."}.
  const std::string encoded_metric = "%7B__name__%3D%22" + *metric_ + "%22%7D";
  const std::vector<std::string> urls = {
      Url("/api/v1/query?query=" + *metric_ + "&time=" + At()),
      Url("/api/v1/query_range?query=" + *metric_ + "&start=" + At() + "&end=" + At() + "&step=15"),
      Url("/api/v1/series?match[]=" + encoded_metric),
      Url("/api/v1/labels"),
      Url("/api/v1/label/job/values"),
      main + "/v1/metricsQuery?query=" + *metric_ + "&time=" + At(),
      main + "/v1/metricsQueryRange?query=" + *metric_ + "&start=" + At(),
      main + "/v1/metricsQueryStream?query=" + *metric_,
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    // -g switches off curl's URL globbing, which would take the brackets of match[] for a range.
    const Answer answer =
        Curl(url, {"-g", "-H " + Quoted("Authorization: Bearer " + key)}, "", false);
    EXPECT_EQ(answer.status, 403) << answer.body;
    // Checked besides the status, since "none" is the job of the series without an owner, the one
    // an empty scope would match.
    EXPECT_FALSE(absl::StrContains(answer.body, "\"none\"")) << answer.body;
  }
}

}  // namespace
}  // namespace vornal::resttest
