// The REST endpoint over the real user service, MongoDB development server and redis-server,
// driven by curl over loopback.

#include <prometheus/text_serializer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/profiler.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/storage/dao/tokens_dao.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/stores/redis_tokens_dao.h"
#include "gtest/gtest.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"
#include "pkg/log/log.h"
#include "pkg/password/password.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"
#include "tests/usergrpcserver/helpers.h"

extern char** environ;

namespace vornal::resttest {
namespace {

using usergrpcservertest::ChassisFields;
using usergrpcservertest::PutChassis;
using usergrpcservertest::PutFacility;

class RestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    users_ = new testing::UserServiceFixture();
    rest_ = new RestServer(*users_);
  }
  static void TearDownTestSuite() {
    delete rest_;
    delete users_;
  }

  static testing::UserServiceFixture& users() { return *users_; }
  static RestServer& rest() { return *rest_; }

  // The count of the histogram series with label path=`path`, 0 when there is none.
  static double DurationCount(const std::string& path) {
    for (const prometheus::MetricFamily& family : rest().registry().Collect()) {
      if (family.name != "http_request_duration_secs") continue;
      for (const prometheus::ClientMetric& metric : family.metric) {
        if (metric.label.size() == 1 && metric.label[0].value == path) {
          return static_cast<double>(metric.histogram.sample_count);
        }
      }
    }
    return 0;
  }

  static testing::UserServiceFixture* users_;
  static RestServer* rest_;
};

testing::UserServiceFixture* RestTest::users_ = nullptr;
RestServer* RestTest::rest_ = nullptr;

TEST_F(RestTest, UnknownPathsAnswer404BeforeTheGate) {
  const std::vector<std::string> paths = {
      "/v1", "/v1/", "/v1/chasses/", "/v1x", "/v1xyz/chasses", "/v1/nothing", "/v1/chasses/a/b"};
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Answer answer = rest().Call("GET", path);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.Has("content-type"));
    EXPECT_EQ(DurationCount(""), 0);
  }
  EXPECT_TRUE(log->Contains("Request for unsupported route"));
  EXPECT_TRUE(log->Contains("path=/v1/nothing"));
  EXPECT_FALSE(log->Contains("Forbidden due to lack of credentials"));
}

TEST_F(RestTest, KnownPathWithOtherMethodAnswers405) {
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> cases = {{"DELETE", "/v1/health"},
                                   {"HEAD", "/v1/chasses"},
                                   {"OPTIONS", "/v1/chasses"},
                                   {"PATCH", "/v1/chasses/x"}};
  const double before = DurationCount("/v1/chasses");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const Answer answer = rest().Call(
        c.method, c.path, "", "",
        c.method == "HEAD" ? std::vector<std::string>{"-I"} : std::vector<std::string>{});
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.Has("allow"));
    EXPECT_FALSE(answer.Has("content-type"));
  }
  EXPECT_EQ(DurationCount("/v1/chasses"), before);
}

// The whole route table, path by path with the methods it answers: without credentials each
// route passes the gate when it is anonymous and is refused with the gate's 403 otherwise, and
// every other method of its path answers 405. A lost route, a wrong method and a protected
// route that an anonymous prefix lets through all fail here.
TEST_F(RestTest, RouteTableAnswersEachRouteItsMethodOnly) {
  struct Path {
    std::string path;
    std::vector<std::string> methods;
    bool anonymous = false;
  };
  const std::vector<Path> paths = {
      {"/v1/acceptInvites/x", {"GET"}, true},
      {"/v1/apiKeys", {"GET", "POST"}},
      {"/v1/apiKeys/x", {"DELETE", "GET"}},
      {"/v1/chasses", {"GET", "POST"}},
      {"/v1/chasses/x", {"DELETE", "GET", "PUT"}},
      {"/v1/chasses/x/metricsStream", {"GET"}},
      {"/v1/chassisTypes", {"GET"}, true},
      {"/v1/chassisTypes/x", {"GET"}, true},
      {"/v1/confirmEmails/x", {"GET"}, true},
      {"/v1/dashboards/x", {"GET"}},
      {"/v1/dashboards/x/metricsStream", {"GET"}},
      {"/v1/devices", {"GET", "POST"}},
      {"/v1/devices/x", {"DELETE", "GET", "PATCH", "PUT"}},
      {"/v1/devices/x/metrics", {"GET"}},
      {"/v1/devices/x/metricsStream", {"GET"}},
      {"/v1/deviceTypes", {"GET"}, true},
      {"/v1/deviceTypes/x", {"GET"}, true},
      {"/v1/facilities", {"GET", "POST"}},
      {"/v1/facilities/x", {"DELETE", "GET", "PUT"}},
      {"/v1/facilities/x/metricsStream", {"GET"}},
      {"/v1/fanProfiles", {"GET", "POST"}},
      {"/v1/fanProfiles/x", {"DELETE", "GET", "PUT"}},
      {"/v1/fileGroups", {"GET", "POST"}},
      {"/v1/fileGroups/x", {"DELETE", "GET", "PUT"}},
      {"/v1/fileInfos/x", {"GET"}},
      {"/v1/files/x", {"GET"}},
      {"/v1/fileUpload", {"POST"}},
      {"/v1/groups", {"GET", "POST"}},
      {"/v1/groups/x", {"DELETE", "GET", "PUT"}},
      {"/v1/groups/x/metricsStream", {"GET"}},
      {"/v1/hats", {"GET", "POST"}},
      {"/v1/hats/x", {"DELETE", "GET", "PUT"}},
      {"/v1/hatTypes", {"GET"}, true},
      {"/v1/hatTypes/x", {"GET"}, true},
      {"/v1/health", {"GET"}, true},
      {"/v1/images", {"GET"}},
      {"/v1/images/x", {"GET"}},
      {"/v1/invites", {"GET", "POST"}, true},
      {"/v1/invites/x", {"DELETE", "GET"}, true},
      {"/v1/lambdas", {"GET", "POST"}},
      {"/v1/lambdas/x", {"DELETE", "GET", "PUT"}},
      {"/v1/lambdaTriggerTypes", {"GET"}},
      {"/v1/lambdaTriggerTypes/x", {"GET"}},
      {"/v1/linkedAccounts", {"GET", "POST"}},
      {"/v1/linkedAccounts/x", {"DELETE", "GET", "PUT"}},
      {"/v1/metrics", {"GET"}},
      {"/v1/metricsQuery", {"GET", "POST"}},
      {"/v1/metricsQueryRange", {"GET", "POST"}},
      {"/v1/metricsQueryStream", {"GET"}},
      {"/v1/netbootProfiles", {"GET", "POST"}},
      {"/v1/netbootProfiles/x", {"DELETE", "GET", "PUT"}},
      {"/v1/paymentMethods", {"GET", "POST"}},
      {"/v1/paymentMethods/x", {"DELETE", "GET", "PUT"}},
      {"/v1/pipelines", {"GET", "POST"}},
      {"/v1/pipelines/x", {"DELETE", "GET", "PUT"}},
      {"/v1/plans", {"GET"}, true},
      {"/v1/plans/x", {"GET"}, true},
      {"/v1/roles", {"GET"}},
      {"/v1/roles/x", {"GET"}},
      {"/v1/services", {"GET"}, true},
      {"/v1/services/x", {"GET"}, true},
      {"/v1/serviceInstances", {"GET", "POST"}},
      {"/v1/serviceInstances/x", {"DELETE", "GET", "PUT"}},
      {"/v1/sshKeys", {"GET", "POST"}},
      {"/v1/sshKeys/x", {"DELETE", "GET"}},
      {"/v1/tags", {"GET"}},
      {"/v1/tags/x", {"GET"}},
      {"/v1/teams", {"GET", "POST"}},
      {"/v1/teams/x", {"DELETE", "GET", "PUT"}},
      {"/v1/teams/x/metricsStream", {"GET"}},
      {"/v1/tokenAuth", {"POST"}, true},
      {"/v1/tokenRefresh", {"POST"}, true},
      {"/v1/currentUser", {"GET"}},
      {"/v1/users", {"POST"}, true},
      {"/v1/users/x", {"GET"}},
  };
  // The table is the whole of it: 126 routes, 20 of them anonymous.
  std::map<std::string, int> per_method;
  int routes = 0, anonymous = 0;
  for (const Path& p : paths) {
    for (const std::string& method : p.methods) ++per_method[method];
    routes += static_cast<int>(p.methods.size());
    if (p.anonymous) anonymous += static_cast<int>(p.methods.size());
  }
  EXPECT_EQ(routes, 126);
  EXPECT_EQ(anonymous, 20);
  EXPECT_EQ(per_method, (std::map<std::string, int>{
                            {"DELETE", 17}, {"GET", 71}, {"PATCH", 1}, {"POST", 23}, {"PUT", 14}}));

  // In process (375 requests; a curl process each would take most of a minute on a loaded
  // machine). The device PATCH matches only with its content type, so PATCH always carries it
  // here; without it the route answers 405 like an unregistered method (resources_test.cc).
  httpclient::ClientOptions options;
  options.timeout = absl::Seconds(20);
  const httpclient::Client client(options);
  for (const Path& p : paths) {
    for (const std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      SCOPED_TRACE(absl::StrCat(method, " ", p.path));
      const bool registered =
          std::find(p.methods.begin(), p.methods.end(), method) != p.methods.end();
      httpclient::Request request;
      request.method = method;
      request.url = *httpclient::Url::Parse(rest().Url(p.path));
      if (method == "PATCH") {
        request.headers.push_back({"Content-Type", "application/merge-patch+json"});
      }
      const absl::StatusOr<httpclient::Response> response = client.Do(request);
      ASSERT_TRUE(response.ok()) << response.status();
      const int status = response->status_code;
      const std::string& body = response->body;
      if (!registered) {
        EXPECT_EQ(status, 405);
        continue;
      }
      // The router's own answers have empty bodies; a handler's 404 names what it missed.
      const bool unrouted = (status == 404 || status == 405) && body.empty();
      EXPECT_FALSE(unrouted) << status;
      const bool refused_by_gate = status == 403 && body == "Forbidden\n";
      EXPECT_EQ(refused_by_gate, !p.anonymous) << status << " " << body;
    }
  }
}

TEST_F(RestTest, UncleanPathIsRedirectedWithItsQuery) {
  struct Case {
    std::string path, location;
  };
  const std::vector<Case> cases = {
      {"/v1//chasses?filter%5Bname%5D=x", "/v1/chasses?filter%5Bname%5D=x"},
      {"/v1/chasses/..", "/v1"},
      {"/v1/chasses/%2F", "/v1/chasses/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Answer answer = rest().Call("GET", c.path);
    EXPECT_EQ(answer.status, 301);
    EXPECT_EQ(answer.Header("location"), c.location);
  }
}

TEST_F(RestTest, HealthNeedsNoCredentials) {
  const Answer answer = rest().Call("GET", "/v1/health");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
}

TEST_F(RestTest, MetricsNeedCredentialsAndServeTheHistogram) {
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("metrics");
  const model::Chassis a = PutChassis(users(), {.name = "m1", .owner_user = user.id});
  const model::Chassis b = PutChassis(users(), {.name = "m2", .owner_user = user.id});
  const double before = DurationCount("/v1/chasses/{id}");
  EXPECT_EQ(rest().Call("GET", "/v1/chasses/" + a.id, "Bearer " + user.key).status, 200);
  EXPECT_EQ(rest().Call("GET", "/v1/chasses/" + b.id, "Bearer " + user.key).status, 200);
  EXPECT_EQ(rest().Call("GET", "/v1/chasses/" + b.id).status, 403);
  EXPECT_EQ(DurationCount("/v1/chasses/{id}"), before + 3);

  EXPECT_EQ(rest().Call("GET", "/v1/metrics").status, 403);
  const Answer metrics = rest().Call("GET", "/v1/metrics", "Bearer " + user.key);
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(absl::StrContains(metrics.body,
                                "# HELP http_request_duration_secs HTTP request "
                                "duration (secs)"));
  EXPECT_TRUE(absl::StrContains(
      metrics.body, "http_request_duration_secs_bucket{path=\"/v1/chasses/{id}\",le=\"0.005\"}"));
  EXPECT_TRUE(absl::StrContains(metrics.body,
                                "http_request_duration_secs_count{path=\"/v1/chasses/{id}\"}"));

  // promtool reads the page as Prometheus would: 0 is clean, 3 means lint notes only.
  const std::string command =
      absl::StrCat("curl -sS --max-time 20 -H 'Authorization: Bearer ", user.key, "' '",
                   rest().Url("/v1/metrics"), "' | promtool check metrics >/dev/null 2>&1");
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3) << WEXITSTATUS(status);
}

// --- The gate, on a router of its own whose one route answers the identity it saw. ---

class GateTest : public RestTest {
 protected:
  static void SetUpTestSuite() {
    RestTest::SetUpTestSuite();
    app::Stores& stores = users().stores();
    gate_ = new restendpoint::AuthorizationMiddleware(*stores.api_keys_dao, *stores.tokens_dao,
                                                      *stores.users_dao, kSigningKey);
    router_ = new http::Router();
    MountGate(*router_, *gate_);
    server_ = new LoopbackServer(*router_, gate_->Prefetch());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete router_;
    delete gate_;
    RestTest::TearDownTestSuite();
  }

  static std::string UserWithPassword(const std::string& name, const std::string& password,
                                      bool confirmed, const std::string& id = "") {
    model::User user;
    user.id = id;
    user.username = absl::StrCat(name, "-", testing::UniqueDatabaseName());
    user.email = user.username + "@example.com";
    user.email_confirmed = confirmed;
    if (!password.empty()) {
      const std::string hash = password::HashPassword(password).value();
      user.password.assign(hash.begin(), hash.end());
    }
    EXPECT_TRUE(users().stores().users_dao->Create(user).ok());
    return user.username;
  }

  static std::string Basic(const std::string& text) { return "Basic " + absl::Base64Escape(text); }

  // "/v1" behind `gate`, answering the caller's identifier ("<none>" without one).
  static void MountGate(http::Router& router, const restendpoint::AuthorizationMiddleware& gate) {
    http::Router& v1 = router.PathPrefix("/v1");
    v1.Use([&gate](http::Handler next) { return gate.Middleware(std::move(next)); });
    v1.HandlePrefix("", [](http::Request& request, http::ResponseWriter& writer) {
        const std::string* user = restendpoint::AuthorizationMiddleware::CurrentUserID(request);
        (void)writer.Write(user == nullptr ? "<none>" : *user);
      }).NonBlocking();  // a settled token's request is then served on the I/O thread
  }

  static restendpoint::AuthorizationMiddleware* gate_;
  static http::Router* router_;
  static LoopbackServer* server_;
};

restendpoint::AuthorizationMiddleware* GateTest::gate_ = nullptr;
http::Router* GateTest::router_ = nullptr;
LoopbackServer* GateTest::server_ = nullptr;

TEST_F(GateTest, CredentialsAndExemptions) {
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("gate");
  const testing::UserServiceFixture::NewUserResult gone = users().NewUser("gone");
  ASSERT_TRUE(
      users()
          .stores()
          .api_keys_dao
          ->DeleteSoftlyByID(users().stores().api_keys_dao->FindByKey(gone.key)->id, gone.id)
          .ok());
  const std::string token = rest().AccessToken(user.id);

  // A recorded entry whose claims ran out, one signed with another key, one without signature.
  model::Token expired_claims;
  expired_claims.user_id = user.id;
  expired_claims.expires_at = absl::ToUnixSeconds(absl::Now() - absl::Minutes(1));
  const std::string expired = model::SignToken(expired_claims, kSigningKey).value();
  model::Token claims;
  claims.user_id = user.id;
  const std::string other_key =
      model::SignToken(claims, "another-signing-key-of-at-least-32-bytes").value();
  const std::string unsigned_token =
      absl::WebSafeBase64Escape(R"({"alg":"none","typ":"JWT"})") + "." +
      absl::WebSafeBase64Escape(absl::StrCat(R"({"user":")", user.id, R"("})")) + ".";
  for (const std::string& t : {expired, other_key, unsigned_token}) {
    ASSERT_TRUE(
        users()
            .stores()
            .tokens_dao->CreateTokenAndRefreshToken(t, t + ".r", absl::Minutes(15), absl::Hours(1))
            .ok());
  }

  const std::string password = "pa:ss-" + testing::UniqueDatabaseName();
  const std::string confirmed = UserWithPassword("basic", password, true);
  const std::string unconfirmed = UserWithPassword("unconfirmed", password, false);
  const std::string no_password = UserWithPassword("nopassword", "", true);
  (void)users().stores().users_dao->DeleteByID(app::kAdminUserID);
  const std::string admin = UserWithPassword("admin", password, false, app::kAdminUserID);
  const std::string confirmed_id = users().stores().users_dao->FindByUsername(confirmed)->id;
  const std::string junk(8192, 'j');
  // Good credentials of a confirmed user whose base64 text needs padding, sent without it.
  std::string unpadded;
  for (std::string pw = password; unpadded.empty() || unpadded.back() != '='; pw += "x") {
    unpadded = absl::Base64Escape(UserWithPassword("unpad", pw, true) + ":" + pw);
  }
  unpadded = "Basic " + unpadded.substr(0, unpadded.find('='));

  struct Case {
    std::string name, method, path, authorization;
    int status;
    std::string identity;
  };
  const std::vector<Case> cases = {
      {"exempt, none", "GET", "/v1/plans", "", 200, "<none>"},
      {"exempt, good bearer", "GET", "/v1/plans", "Bearer " + token, 200, user.id},
      {"exempt, bad bearer", "GET", "/v1/plans", "Bearer nothing", 200, "<none>"},
      {"token routes", "POST", "/v1/tokenAuth", "", 200, "<none>"},
      {"token refresh", "POST", "/v1/tokenRefresh", "", 200, "<none>"},
      {"sign-up ignores credentials", "POST", "/v1/users", "Bearer " + token, 200, "<none>"},
      {"sign-up with a bad one", "POST", "/v1/users", "Bearer bad", 200, "<none>"},
      {"users without", "GET", "/v1/users/x", "", 403, ""},
      {"good token", "GET", "/v1/users/x", "Bearer " + token, 200, user.id},
      {"API key", "GET", "/v1/chasses", "Bearer " + user.key, 200, user.id},
      {"deleted API key", "GET", "/v1/chasses", "Bearer " + gone.key, 403, ""},
      {"refresh token", "GET", "/v1/chasses", "Bearer " + token + ".refresh", 403, ""},
      {"expired token", "GET", "/v1/chasses", "Bearer " + expired, 403, ""},
      {"another key", "GET", "/v1/chasses", "Bearer " + other_key, 403, ""},
      {"alg none", "GET", "/v1/chasses", "Bearer " + unsigned_token, 403, ""},
      {"lower-case scheme", "GET", "/v1/chasses", "bearer " + user.key, 403, ""},
      {"no blank", "GET", "/v1/chasses", "Bearer", 403, ""},
      {"empty bearer", "GET", "/v1/chasses", "Bearer ", 403, ""},
      {"junk", "GET", "/v1/chasses", junk, 403, ""},
      {"basic", "GET", "/v1/chasses", Basic(confirmed + ":" + password), 200, confirmed_id},
      {"basic wrong password", "GET", "/v1/chasses", Basic(confirmed + ":x"), 403, ""},
      {"basic without colon", "GET", "/v1/chasses", Basic(confirmed), 403, ""},
      {"basic bad base64", "GET", "/v1/chasses", "Basic !!!", 403, ""},
      {"basic unpadded", "GET", "/v1/chasses", unpadded, 403, ""},
      {"basic unconfirmed", "GET", "/v1/chasses", Basic(unconfirmed + ":" + password), 403, ""},
      {"basic admin unconfirmed", "GET", "/v1/chasses", Basic(admin + ":" + password), 200,
       app::kAdminUserID},
      {"basic no password", "GET", "/v1/chasses", Basic(no_password + ":"), 403, ""},
  };
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  // A connection's one request is read by the I/O thread, which looks the token up before
  // the gate runs; a keep-alive connection's task may do it itself: both decide alike.
  for (const bool one_request : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat(c.name, one_request ? ", one request per connection" : ""));
      std::vector<std::string> args = {"-X " + c.method};
      if (!c.authorization.empty()) args.push_back("-H 'Authorization: " + c.authorization + "'");
      if (one_request) args.push_back("-H 'Connection: close'");
      const Answer answer = Curl(server_->Url(c.path), args);
      EXPECT_EQ(answer.status, c.status);
      if (c.status == 403) {
        EXPECT_EQ(answer.body, "Forbidden\n");
        EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
      } else {
        EXPECT_EQ(answer.body, c.identity);
      }
    }
  }
  // No credential ever reaches a log line.
  for (const std::string& line : log->Lines()) {
    for (const std::string& secret : {token, user.key, gone.key, password, expired, junk}) {
      EXPECT_FALSE(absl::StrContains(line, secret)) << line;
    }
  }
  EXPECT_TRUE(log->Contains("Forbidden due to lack of credentials"));
}

// The token store as the gate uses it, counting the look-ups that block a handler task.
class CountingTokens : public dao::TokensDAO {
 public:
  explicit CountingTokens(dao::TokensDAO& tokens) : tokens_(tokens) {}
  absl::Status CreateTokenAndRefreshToken(const std::string& token,
                                          const std::string& refresh_token,
                                          absl::Duration token_ttl,
                                          absl::Duration refresh_token_ttl) override {
    return tokens_.CreateTokenAndRefreshToken(token, refresh_token, token_ttl, refresh_token_ttl);
  }
  absl::StatusOr<bool> RefreshTokenExists(const std::string& refresh_token) override {
    return tokens_.RefreshTokenExists(refresh_token);
  }
  absl::StatusOr<bool> TokenExists(const std::string& token) override {
    ++blocking;
    return tokens_.TokenExists(token);
  }
  bool TokenExistsOnLoop(boost::asio::io_context& io, const std::string& token,
                         ExistsCallback done) override {
    return tokens_.TokenExistsOnLoop(io, token, std::move(done));
  }
  std::atomic<int> blocking{0};

 private:
  dao::TokensDAO& tokens_;
};

TEST_F(GateTest, TheTokenLookUpOfAConnectionsOneRequestLeavesNoTaskWaiting) {
  CountingTokens tokens(*users().stores().tokens_dao);
  app::Stores& stores = users().stores();
  const restendpoint::AuthorizationMiddleware gate(*stores.api_keys_dao, tokens, *stores.users_dao,
                                                   kSigningKey);
  http::Router router;
  MountGate(router, gate);
  LoopbackServer server(router, gate.Prefetch());
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("prefetch");
  const std::string token = rest().AccessToken(user.id);
  auto get = [&server](const std::string& credential) {
    return Curl(server.Url("/v1/chasses"),
                {"-H 'Authorization: Bearer " + credential + "'", "-H 'Connection: close'"});
  };
  // The I/O thread's own Redis connection is made on the first look-up, which its handler
  // then does itself.
  for (int i = 0; i < 100; ++i) {
    const int before = tokens.blocking;
    ASSERT_EQ(get(token).body, user.id);
    if (tokens.blocking == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int before = tokens.blocking;
  EXPECT_EQ(get(token).body, user.id);
  EXPECT_EQ(get(user.key).body, user.id) << "not a token: an API key";
  EXPECT_EQ(get("unknown").status, 403);
  EXPECT_EQ(tokens.blocking, before);
}

TEST_F(GateTest, TokenStoreDownRefusesProtectedPaths) {
  OwnRedis redis;
  redis::RedisTokensDAO tokens(redis.client());
  app::Stores& stores = users().stores();
  const restendpoint::AuthorizationMiddleware gate(*stores.api_keys_dao, tokens, *stores.users_dao,
                                                   kSigningKey);
  http::Router router;
  MountGate(router, gate);
  LoopbackServer server(router, gate.Prefetch());
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("storedown");
  EXPECT_EQ(Curl(server.Url("/v1/chasses"), {"-H 'Authorization: Bearer " + user.key + "'"}).body,
            user.id);

  redis.Stop();
  for (const bool one_request : {false, true}) {
    SCOPED_TRACE(one_request ? "one request per connection" : "keep-alive");
    std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
    std::vector<std::string> args = {"-H 'Authorization: Bearer " + user.key + "'"};
    if (one_request) args.push_back("-H 'Connection: close'");
    EXPECT_EQ(Curl(server.Url("/v1/chasses"), args).status, 403);
    EXPECT_TRUE(log->Contains("Failed finding token"));
  }
  EXPECT_EQ(Curl(server.Url("/v1/health"), {"-H 'Authorization: Bearer " + user.key + "'"}).body,
            "<none>");
}

// --- Error answers, through real handlers. ---

class ErrorsTest : public ::testing::Test {
 protected:
  ErrorsTest() : logger_(log::WithField("component", "RestEndpoint")) {}
  Answer Serve(http::Handler handler) {
    http::Router router;
    router.Handle("/e", std::move(handler));
    LoopbackServer server(router);
    return Curl(server.Url("/e"));
  }
  log::Logger logger_;
};

TEST_F(ErrorsTest, GrpcCodesMapToStatusesAndTexts) {
  struct Case {
    int code;
    int status;
    std::string name;
  };
  const std::vector<Case> cases = {
      {0, 200, "OK"},
      {1, 500, "Canceled"},
      {2, 500, "Unknown"},
      {3, 400, "InvalidArgument"},
      {4, 408, "DeadlineExceeded"},
      {5, 404, "NotFound"},
      {6, 302, "AlreadyExists"},
      {7, 403, "PermissionDenied"},
      {8, 500, "ResourceExhausted"},
      {9, 412, "FailedPrecondition"},
      {10, 500, "Aborted"},
      {11, 500, "OutOfRange"},
      {12, 501, "Unimplemented"},
      {13, 500, "Internal"},
      {14, 503, "Unavailable"},
      {15, 500, "DataLoss"},
      {16, 401, "Unauthenticated"},
      {500, 500, "Code(500)"},
      {99, 500, "Code(99)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status status(static_cast<absl::StatusCode>(c.code), c.code == 0 ? "" : "why <&>");
    const Answer answer = Serve([&status](http::Request&, http::ResponseWriter& writer) {
      restendpoint::RespondWithError(writer, status);
    });
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answer.body,
              absl::StrCat("rpc error: code = ", c.name, " desc = ", c.code == 0 ? "" : "why <&>"));
    EXPECT_FALSE(answer.Has("location"));
  }
  const Answer own = Serve([](http::Request&, http::ResponseWriter& writer) {
    restendpoint::RespondWithOwnError(writer, absl::InvalidArgumentError("bad OEM text"));
  });
  EXPECT_EQ(own.status, 500);
  EXPECT_EQ(own.body, "bad OEM text");
}

TEST_F(ErrorsTest, ErrorDocuments) {
  struct Case {
    std::string name;
    std::function<void(const log::Logger&, http::ResponseWriter&)> send;
    int status;
    std::string body;
  };
  jsonapi::ErrorObject first;
  first.title = "T1";
  first.detail = "a <b> & c";
  first.status = "409";
  jsonapi::ErrorObject second;
  second.id = "i";
  second.title = "T2";
  second.status = "400";
  second.code = "c";
  jsonapi::ErrorObject unreadable;
  unreadable.title = "T";
  unreadable.status = "abc";
  const std::vector<Case> cases = {
      {"two in order",
       [&](const log::Logger& l, http::ResponseWriter& w) {
         restendpoint::SendErrors(l, w, {first, second});
       },
       409,
       "{\"errors\":[{\"title\":\"T1\",\"detail\":\"a \\u003cb\\u003e \\u0026 c\",\"status\":"
       "\"409\"},{\"id\":\"i\",\"title\":\"T2\",\"status\":\"400\",\"code\":\"c\"}]}\n"},
      {"empty",
       [](const log::Logger& l, http::ResponseWriter& w) { restendpoint::SendErrors(l, w, {}); },
       500, "{\"errors\":[]}\n"},
      {"unreadable status",
       [&](const log::Logger& l, http::ResponseWriter& w) {
         restendpoint::SendErrors(l, w, {unreadable});
       },
       500, "{\"errors\":[{\"title\":\"T\",\"status\":\"abc\"}]}\n"},
      {"bad request",
       [](const log::Logger& l, http::ResponseWriter& w) {
         restendpoint::SendBadRequestError(l, w, "unexpected end of JSON input");
       },
       400,
       "{\"errors\":[{\"title\":\"Bad Request\",\"detail\":\"unexpected end of JSON "
       "input\",\"status\":\"400\"}]}\n"},
      {"internal",
       [](const log::Logger& l, http::ResponseWriter& w) {
         restendpoint::SendInternalServerError(l, w);
       },
       500,
       "{\"errors\":[{\"title\":\"Internal Error\",\"detail\":\"An internal error has "
       "occurred\",\"status\":\"500\"}]}\n"},
      {"not found",
       [](const log::Logger& l, http::ResponseWriter& w) { restendpoint::SendNotFoundError(l, w); },
       404,
       "{\"errors\":[{\"title\":\"Not Found\",\"detail\":\"Record not found\",\"status\":"
       "\"404\"}]}\n"},
      {"unavailable",
       [](const log::Logger& l, http::ResponseWriter& w) {
         restendpoint::SendServiceUnavailableError(l, w, "later");
       },
       503,
       "{\"errors\":[{\"title\":\"Service Unavailable\",\"detail\":\"later\",\"status\":"
       "\"503\"}]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Serve(
        [this, &c](http::Request&, http::ResponseWriter& writer) { c.send(logger_, writer); });
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_EQ(answer.body, c.body);
  }
}

// --- Health with a store down. ---

TEST_F(RestTest, HealthReportsTheFirstStoreDown) {
  OwnRedis redis;
  ASSERT_NE(&redis.client(), nullptr);
  prometheus::Registry registry;
  const mongo::MongoUrl dead_url =
      mongo::ParseMongoUrl(absl::StrCat("mongodb://127.0.0.1:", testing::FreeLoopbackPort(),
                                        "/down?serverSelectionTimeoutMS=300"))
          .value();
  std::unique_ptr<mongo::Database> dead_mongo =
      mongo::ConnectMongoDatabase(dead_url, registry).value();

  {
    RestServer mongo_down(users(), redis.client(), *dead_mongo);
    const Answer answer = mongo_down.Call("GET", "/v1/health");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Health check failed; Mongo is unresponsive");
    EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
  }
  redis.Stop();
  RestServer redis_down(users(), redis.client(), users().db());
  const Answer answer = redis_down.Call("GET", "/v1/health");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "Health check failed; Redis is unresponsive");
}

// --- Chassis and facilities. ---

TEST_F(RestTest, ChassisBodiesThatDoNotDecodeAreRefused) {
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("bodies");
  struct Case {
    std::string name, body;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"empty", "", 400, ""},
      {"not JSON", "chassis", 400, ""},
      {"array", "[1]", 400, "json: cannot unmarshal array"},
      {"number", "7", 400, "json: cannot unmarshal number"},
      {"member of the wrong type", R"({"chassis":{"name":7}})", 400,
       "json: cannot unmarshal number into field"},
      {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), 400, ""},
      {"misspelt member", R"({"chassis":{"nmae":"x","type":"Rack"}})", 400, "A name is required"},
      {"too large", R"({"chassis":{"name":")" + std::string(4 * 1024 * 1024, 'x') + "\"}}", 413,
       "The request body exceeds 4194304 bytes"},
  };
  users().counting().ResetCounts();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call("POST", "/v1/chasses", "Bearer " + user.key, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_TRUE(absl::StrContains(answer.body, c.detail)) << answer.body;
  }
  const Answer list = rest().Call("GET", "/v1/chasses", "Bearer " + user.key);
  EXPECT_EQ(list.body, "{\"chasses\":[]}\n");
}

TEST_F(RestTest, ChassisCreateUpdateAndFilters) {
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("writer");
  const std::string auth = "Bearer " + user.key;
  const Answer created = rest().Call("POST", "/v1/chasses", auth,
                                     R"({"Chassis":{"name":"alpha","type":"Rack"}} trailing)",
                                     {"-H 'Content-Type: text/plain'"});
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.Header("content-type"), "application/json");
  ASSERT_TRUE(absl::StartsWith(created.body, "{\"chassis\":{\"id\":\"")) << created.body;
  const std::string id = created.body.substr(18, created.body.find('"', 18) - 18);

  const model::Chassis other = PutChassis(users(), {.name = "beta", .owner_user = user.id});
  const Answer updated = rest().Call(
      "PUT", "/v1/chasses/" + id, auth,
      absl::StrCat(R"({"chassis":{"id":")", other.id, R"(","name":"gamma","type":"Rack"}})"));
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(users().stores().chasses_dao->FindByID(id)->name, "gamma");
  EXPECT_EQ(users().stores().chasses_dao->FindByID(other.id)->name, "beta");

  struct Case {
    std::string name, query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"by name", "filter%5Bname%5D=gamma", {"gamma"}},
      {"twice is no filter", "filter%5Bname%5D=gamma&filter%5Bname%5D=beta", {"gamma", "beta"}},
      {"empty is nil", "filter%5Bname%5D=", {}},
      {"operator text is plain", "filter%5Bname%5D=%7B%22%24ne%22%3Anull%7D", {}},
      {"where text", "filter%5Bname%5D=%24where", {}},
      {"unknown type is Blade", "filter%5Btype%5D=Nothing", {}},
      {"known type", "filter%5Btype%5D=Rack", {"gamma", "beta"}},
      {"unknown parameter", "filter%5Bcolour%5D=red", {"gamma", "beta"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer list = rest().Call("GET", "/v1/chasses?" + c.query, auth);
    EXPECT_EQ(list.status, 200);
    int names = 0;
    for (const std::string& name : c.want) {
      if (absl::StrContains(list.body, "\"name\":\"" + name + "\"")) ++names;
    }
    EXPECT_EQ(names, static_cast<int>(c.want.size())) << list.body;
    EXPECT_EQ(absl::StrContains(list.body, "\"name\""), !c.want.empty()) << list.body;
    if (c.want.empty()) {
      EXPECT_EQ(list.body, "{\"chasses\":[]}\n");
    }
  }
}

TEST_F(RestTest, ChassisReadsSideLoadAndDeletes) {
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("reader");
  const std::string auth = "Bearer " + user.key;
  const model::Facility facility = PutFacility(users(), "site", user.id);
  const model::Chassis parent =
      PutChassis(users(), {.name = "parent", .owner_user = user.id, .facility = facility.id});
  const model::Device device = users().NewDeviceWithAgent("dev", user.id);
  const model::Chassis child = PutChassis(
      users(),
      {.name = "child", .owner_user = user.id, .parent = parent.id, .devices = {device.id}});
  const model::Chassis bare = PutChassis(users(), {.name = "bare", .owner_user = user.id});

  const Answer full = rest().Call("GET", "/v1/chasses/" + child.id, auth);
  ASSERT_EQ(full.status, 200) << full.body;
  // Envelope members in ascending byte order, the record's members in its field order.
  const size_t chasses = full.body.find("\"chasses\":");
  const size_t chassis = full.body.find("\"chassis\":");
  const size_t devices = full.body.find("\"devices\":");
  ASSERT_NE(chasses, std::string::npos);
  ASSERT_NE(devices, std::string::npos);
  EXPECT_LT(chasses, chassis);
  EXPECT_LT(chassis, devices);
  EXPECT_TRUE(absl::StartsWith(full.body.substr(chassis), "\"chassis\":{\"id\":\"" + child.id));
  EXPECT_TRUE(absl::EndsWith(full.body, "}\n"));

  const Answer alone = rest().Call("GET", "/v1/chasses/" + bare.id, auth);
  ASSERT_EQ(alone.status, 200);
  for (const char* member : {"\"devices\"", "\"chasses\"", "\"facilities\"", "\"chassisTypes\""}) {
    EXPECT_FALSE(absl::StrContains(alone.body, member)) << alone.body;
  }

  const Answer gone = rest().Call("DELETE", "/v1/chasses/" + bare.id, auth);
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_FALSE(gone.Has("content-type"));

  const Answer with_parent = rest().Call("DELETE", "/v1/chasses/" + child.id, auth);
  EXPECT_EQ(with_parent.status, 200) << with_parent.body;
  EXPECT_TRUE(absl::StrContains(with_parent.body, "\"facilities\":[]")) << with_parent.body;
  EXPECT_TRUE(absl::StrContains(with_parent.body, "\"devices\":[")) << with_parent.body;

  const testing::UserServiceFixture::NewUserResult stranger = users().NewUser("stranger");
  const Answer refused = rest().Call("GET", "/v1/chasses/" + parent.id, "Bearer " + stranger.key);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(absl::StartsWith(refused.body, "rpc error: code = PermissionDenied desc = "));
}

TEST_F(RestTest, FacilitiesAreTheCallersOwn) {
  const testing::UserServiceFixture::NewUserResult owner = users().NewUser("fowner");
  const testing::UserServiceFixture::NewUserResult other = users().NewUser("fother");
  const std::string auth = "Bearer " + owner.key;
  const Answer created =
      rest().Call("POST", "/v1/facilities", auth, R"({"facility":{"name":"hall"}})");
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.body.substr(19, created.body.find('"', 19) - 19);
  PutFacility(users(), "foreign", other.id);

  const Answer list = rest().Call("GET", "/v1/facilities", auth);
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(absl::StrContains(list.body, "\"name\":\"hall\"")) << list.body;
  EXPECT_FALSE(absl::StrContains(list.body, "foreign")) << list.body;

  const Answer updated =
      rest().Call("PUT", "/v1/facilities/" + id, auth, R"({"facility":{"name":"hall 2"}})");
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(absl::StrContains(updated.body, "\"name\":\"hall 2\""));
  EXPECT_EQ(rest().Call("GET", "/v1/facilities/" + id, auth).status, 200);
  EXPECT_EQ(rest().Call("GET", "/v1/facilities/" + id, "Bearer " + other.key).status, 403);
  EXPECT_EQ(rest().Call("POST", "/v1/facilities", auth, "").status, 400);
  const Answer deleted = rest().Call("DELETE", "/v1/facilities/" + id, auth);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(rest().Call("GET", "/v1/facilities", auth).body, "{\"facilities\":[]}\n");
}

// --- The profiler: the administrator only. ---

int RunStatus(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

TEST_F(RestTest, ProfilerIsForTheAdministratorOnly) {
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("notadmin");
  model::ApiKey admin_key;
  admin_key.description = "profiler";
  admin_key.created_by_user_id = app::kAdminUserID;
  ASSERT_TRUE(users().stores().api_keys_dao->Create(admin_key).ok());
  const std::string admin = "Bearer " + admin_key.key;

  for (const char* path : {"/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/cmdline"}) {
    SCOPED_TRACE(path);
    for (const std::string& auth : {std::string(), "Bearer " + user.key}) {
      const Answer refused = rest().Call("GET", path, auth);
      EXPECT_EQ(refused.status, 403);
      EXPECT_EQ(refused.body, "Forbidden\n");
    }
  }
  EXPECT_EQ(rest().Call("GET", "/debug/pprof/", admin).status, 200);
  EXPECT_EQ(rest().Call("GET", "/debug/pprof/trace", admin).status, 501);
  EXPECT_EQ(rest().Call("POST", "/debug/pprof/cmdline", admin).status, 200);

  // Two CPU profiles at once: the second is refused while the first runs.
  const std::string dir = ::testing::TempDir();
  const std::string cpu = dir + "/rest_cpu_" + testing::UniqueDatabaseName();
  const std::string first = absl::StrCat(
      "curl -sS --max-time 20 -o ", cpu, " -H 'Authorization: ", admin, "' '",
      rest().Url("/debug/pprof/profile?seconds=2"), "' & sleep 0.5; curl -sS --max-time 20 ",
      "-H 'Authorization: ", admin, "' -w ' %{http_code}' '",
      rest().Url("/debug/pprof/profile?seconds=1"), "'; wait");
  FILE* pipe = popen(first.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char out[256] = {};
  const size_t n = fread(out, 1, sizeof(out) - 1, pipe);
  pclose(pipe);
  EXPECT_EQ(std::string(out, n), "cpu profiling already in use 500");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(RunStatus("google-pprof --text " + self + " " + cpu), 0);

  const std::string heap = dir + "/rest_heap_" + testing::UniqueDatabaseName();
  ASSERT_EQ(RunStatus(absl::StrCat("curl -sS --fail --max-time 20 -o ", heap,
                                   " -H 'Authorization: ", admin, "' '",
                                   rest().Url("/debug/pprof/heap"), "'")),
            0);
  EXPECT_EQ(RunStatus("google-pprof --text " + self + " " + heap), 0);
}

TEST(ProfilerCommandLine, SecretValuesAreMasked) {
  const std::vector<std::string> args = {
      "vornal-api",
      "--admin-password=planted-secret",
      "--token-signing-key",
      "planted-key",
      "--port=7000",
      "--smtp-url=smtp://user:planted-pw@mail:587",
      "--misspelt-password=planted-typo",
      "--debug",
  };
  const std::vector<std::string> masked = restendpoint::MaskedCommandLine(args);
  ASSERT_EQ(masked.size(), args.size());
  EXPECT_EQ(masked[0], "vornal-api");
  EXPECT_EQ(masked[1], "--admin-password=***");
  EXPECT_EQ(masked[2], "--token-signing-key");
  EXPECT_EQ(masked[3], "***");
  EXPECT_EQ(masked[4], "--port=7000");
  EXPECT_EQ(masked[6], "--misspelt-password=***");
  EXPECT_EQ(masked[7], "--debug");
  for (const std::string& arg : masked) EXPECT_FALSE(absl::StrContains(arg, "planted")) << arg;
}

}  // namespace
}  // namespace vornal::resttest
