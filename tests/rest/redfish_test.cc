// The Redfish facade over the real user service, MongoDB development server and redis-server,
// driven by curl and by redfishtool over loopback.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/redfish_computer_systems_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/redfish_computer_system.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/stores/redis_tokens_dao.h"
#include "gtest/gtest.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"
#include "pkg/log/log.h"
#include "pkg/password/password.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

// Exercises the Redfish HTTP facade from outside: which credentials it accepts, the exact JSON it
// writes, and how a reset request travels to a device's agent. The tests share one user service
// fixture and one HTTP server, made before the first test and deleted after the last. A test first
// stores its users, chassis, devices and hardware reports straight through the DAOs, then sends
// requests by curl or redfishtool and compares status, headers and body. Because the stored
// records outlive a test, each test makes fresh users and looks at what those users can see. The
// last test wires its own router instead, so that it can stop a private Redis.
extern char** environ;

namespace vornal::resttest {
namespace {

// Runs `command` in the shell; its output (stdout and stderr) goes to `out`. The exit code, or
// -1 when it did not exit.
int Shell(const std::string& command, std::string& out) {
  // Cleared before the pipe is opened, so a caller that reuses one string never sees the output of
  // an earlier command, even when popen fails.
  out.clear();
  // popen captures stdout alone, hence the redirection. It is appended to the text, so in a
  // compound command it covers just the last part.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  // fread returns 0 at end of output or on an error, which ends the loop. The count is passed to
  // append because the buffer has no terminating NUL.
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // pclose waits for the shell and yields its wait status, so it comes after the output has been
  // drained; closing earlier could cut off a command that is still writing.
  const int status = pclose(pipe);
  // A shell killed by a signal has no exit code and gives -1. A command that is not found still
  // exits normally, with the shell's 127.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Holds the suite-wide fixture and server, plus helpers that put records directly into the stores.
// The helpers report a failed write with EXPECT, since gtest's ASSERT macros cannot be used in a
// function that returns a value; the test then goes on with the unsaved record.
class RedfishTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server is built on the fixture, so the fixture comes first here and is deleted last in
    // TearDownTestSuite.
    users_ = new testing::UserServiceFixture();
    rest_ = new RestServer(*users_);
  }
  static void TearDownTestSuite() {
    delete rest_;
    delete users_;
  }
  static testing::UserServiceFixture& users() { return *users_; }
  static RestServer& rest() { return *rest_; }

  // A stored user with `password` (none when empty); returns the username.
  static std::string UserWithPassword(const std::string& name, const std::string& password,
                                      bool confirmed, const std::string& id = "") {
    // The suffix keeps usernames and the emails derived from them distinct within the shared
    // database. Only the username is returned; a test that needs the id looks the user up again.
    model::User user;
    user.id = id;
    user.username = absl::StrCat(name, "-", testing::UniqueDatabaseName());
    user.email = user.username + "@example.com";
    user.email_confirmed = confirmed;
    // The store takes the hash as bytes, never the plain password. With an empty password the
    // field is left untouched.
    if (!password.empty()) {
      const std::string hash = password::HashPassword(password).value();
      user.password.assign(hash.begin(), hash.end());
    }
    EXPECT_TRUE(users().stores().users_dao->Create(user).ok());
    return user.username;
  }
  // Encodes the text as given and adds no colon, so a test can also build a malformed credential
  // such as a bare username.
  static std::string Basic(const std::string& text) { return "Basic " + absl::Base64Escape(text); }

  static model::Device PutDevice(const std::string& owner, const std::string& agent_id = "",
                                 const std::string& chassis_id = "") {
    // An empty agent_id makes a device that no agent serves, and an empty chassis_id one without a
    // chassis link. Create fills in the id, which callers read from the returned copy.
    model::Device device;
    device.name = "node";
    device.owner_user_id = owner;
    device.created_by_user_id = owner;
    device.agent_id = agent_id;
    device.chassis_id = chassis_id;
    EXPECT_TRUE(users().stores().devices_dao->Create(device).ok());
    return device;
  }

  // The authorization argument is the whole header value including its scheme, for example "Bearer
  // " followed by a key.
  static Answer Get(const std::string& path, const std::string& authorization) {
    return rest().Call("GET", path, authorization);
  }

  // Static because gtest builds a new RedfishTest object for each test, while the fixture and
  // server must last for the whole suite.
  static testing::UserServiceFixture* users_;
  static RestServer* rest_;
};

testing::UserServiceFixture* RedfishTest::users_ = nullptr;
RestServer* RedfishTest::rest_ = nullptr;

// Compared byte for byte, so member order, the absence of spaces and the final newline all count.
// The newline is a separate ordinary literal because a raw string would keep the backslash and the
// n as two characters.
constexpr char kServiceRoot[] =
    R"({"@odata.id":"/redfish/v1","@odata.type":"#ServiceRoot.v1_14_0.ServiceRoot",)"
    R"("Chassis":{"@odata.id":"/redfish/v1/Chassis"},"Id":"RootService","Links":{},)"
    R"("Name":"Root Service","Product":"Vornal Agent","ProtocolFeaturesSupported":)"
    R"({"ExcerptQuery":false,"ExpandQuery":{"ExpandAll":false,"Levels":false,"Links":false,)"
    R"("MaxLevels":1,"NoLinks":false},"FilterQuery":false,"MultipleHTTPRequests":false,)"
    R"("OnlyMemberQuery":false,"SelectQuery":false},"RedfishVersion":"1.15.0",)"
    R"("Systems":{"@odata.id":"/redfish/v1/Systems"},)"
    R"("UUID":"32CA8179-927F-4F59-B51B-1363B93629B3"})"
    "\n";

// Runs a table of requests through the gate and the router, then checks that no credential was
// logged and that none sticks to a connection.
TEST_F(RedfishTest, GateAndRoutes) {
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("rfgate");
  const testing::UserServiceFixture::NewUserResult gone = users().NewUser("rfgone");
  // Deletion works on the id of the key's record, so the key text is looked up first. The key was
  // valid once, which sets its case apart from a token that was never issued.
  ASSERT_TRUE(
      users()
          .stores()
          .api_keys_dao
          ->DeleteSoftlyByID(users().stores().api_keys_dao->FindByKey(gone.key)->id, gone.id)
          .ok());
  // The password has a colon in it to pin where the credential is split. For "name:pa:ss-1" the
  // first colon gives user "name" and password "pa:ss-1"; splitting at the last one would look for
  // a user "name:pa" and fail.
  const std::string token = rest().AccessToken(user.id);
  const std::string password = "pa:ss-" + testing::UniqueDatabaseName();
  const std::string confirmed = UserWithPassword("rfbasic", password, true);
  // Same password as the confirmed user, so the missing email confirmation is what gets this
  // account refused.
  const std::string unconfirmed = UserWithPassword("rfunconfirmed", password, false);
  (void)users().stores().users_dao->DeleteByID(app::kAdminUserID);
  // Stored under the fixed administrator id, so any record with that id is removed just before.
  // The result of that removal is dropped because there may be nothing to remove.
  const std::string admin = UserWithPassword("admin", password, false, app::kAdminUserID);

  // The status and the whole body are compared for each case. An empty authorization stands for a
  // request without credentials, and an empty body means that the answer must have none.
  struct Case {
    std::string name, method, path, authorization;
    int status;
    std::string body;
  };
  const std::string forbidden = "Forbidden\n";
  const std::string internal = "An internal error has occurred\n";
  const std::string not_found = "404 page not found\n";
  const std::string version = "{\"v1\":\"/redfish/v1\"}\n";
  // Three rules show in the table. The service root answers 200 whatever the credentials; a path
  // or method that matches no route gets 404 or 405 even without credentials, so routing is
  // settled before the gate; and scheme names are case-sensitive. Base64 that cannot be decoded is
  // a 500, while a decoded but wrong credential is a 403.
  const std::vector<Case> cases = {
      {"service root without", "GET", "/redfish/v1/", "", 200, kServiceRoot},
      {"service root, wrong bearer", "GET", "/redfish/v1/", "Bearer nothing", 200, kServiceRoot},
      {"service root, bad base64", "GET", "/redfish/v1/", "Basic !!!", 200, kServiceRoot},
      {"version without", "GET", "/redfish", "", 403, forbidden},
      {"version with a key", "GET", "/redfish", "Bearer " + user.key, 200, version},
      {"version with a token", "GET", "/redfish", "Bearer " + token, 200, version},
      {"never-issued token", "GET", "/redfish", "Bearer never.issued.token", 403, forbidden},
      {"deleted key", "GET", "/redfish", "Bearer " + gone.key, 403, forbidden},
      {"lower-case bearer", "GET", "/redfish", "bearer " + user.key, 403, forbidden},
      {"lower-case basic", "GET", "/redfish", "basic x", 403, forbidden},
      {"basic", "GET", "/redfish", Basic(confirmed + ":" + password), 200, version},
      {"basic wrong password", "GET", "/redfish", Basic(confirmed + ":x"), 403, forbidden},
      {"basic without colon", "GET", "/redfish", Basic(confirmed), 403, forbidden},
      {"basic bad base64", "GET", "/redfish", "Basic !!!", 500, internal},
      {"basic unconfirmed", "GET", "/redfish", Basic(unconfirmed + ":" + password), 403, forbidden},
      {"basic admin unconfirmed", "GET", "/redfish", Basic(admin + ":" + password), 403, forbidden},
      {"no slash", "GET", "/redfish/v1", Basic(confirmed + ":" + password), 404, not_found},
      {"no slash without", "GET", "/redfish/v1", "", 404, not_found},
      {"trailing slash", "GET", "/redfish/v1/Systems/", "Bearer " + user.key, 404, not_found},
      {"case", "GET", "/redfish/v1/systems", "Bearer " + user.key, 404, not_found},
      {"too deep", "GET", "/redfish/v1/Chassis/a/b", "Bearer " + user.key, 404, not_found},
      {"reset with GET", "GET", "/redfish/v1/Systems/x/Actions/ComputerSystem.Reset", "", 405, ""},
      {"root with POST", "POST", "/redfish/v1/", "", 405, ""},
  };
  // Capturing starts after the accounts are set up and before the first request, so the search for
  // secrets below covers the lines logged while the cases run.
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call(c.method, c.path, c.authorization);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    // These two statuses carry a plain-text error body, so the headers that go with it are checked
    // as well.
    if (c.status == 403 || c.status == 500) {
      EXPECT_EQ(answer.Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
    }
  }
  // The unconfirmed administrator is still accepted by the REST gate.
  EXPECT_EQ(Get("/v1/chasses", Basic(admin + ":" + password)).status, 200);
  // Looks for the token, both keys and the password in each captured line, including those from
  // the REST request just above.
  for (const std::string& line : log->Lines()) {
    for (const std::string& secret : {token, user.key, gone.key, password}) {
      EXPECT_FALSE(absl::StrContains(line, secret)) << line;
    }
  }
  EXPECT_TRUE(log->Contains("Failed decoding basic auth header"));

  // A credential does not carry over to the next request on the same connection.
  std::string both;
  // --next starts a fresh set of options, so the second request has no Authorization header, yet
  // the same curl process can reuse the connection. num_connects tells whether it did.
  ASSERT_EQ(Shell(absl::StrCat("curl -sS -o /dev/null -w '%{http_code} %{num_connects}\\n' -H "
                               "'Authorization: Bearer ",
                               user.key, "' ", rest().Url("/redfish"),
                               " --next -sS -o /dev/null -w '%{http_code} %{num_connects}\\n' ",
                               rest().Url("/redfish")),
                  both),
            0);
  // The first request opens one connection and passes; the second opens none and is refused.
  // Without the 0, the 403 could have come from a new connection and would prove nothing.
  EXPECT_EQ(both, "200 1\n403 0\n");
}

// Covers the two documents that need no stored records. The root is read without credentials,
// while the account service answers 403 without them.
TEST_F(RedfishTest, FixedDocuments) {
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("rfdocs");
  const Answer root = Get("/redfish/v1/", "");
  EXPECT_EQ(root.Header("content-type"), "application/json");
  EXPECT_EQ(root.body, kServiceRoot);
  const Answer accounts = Get("/redfish/v1/AccountService", "Bearer " + user.key);
  EXPECT_EQ(accounts.status, 200);
  // HealthRollup is expected as an empty string, not left out.
  EXPECT_EQ(accounts.body,
            R"({"@odata.id":"/redfish/v1/AccountService",)"
            R"("@odata.type":"#AccountService.v1_11_1.AccountService",)"
            R"("Description":"Account Service","Id":"AccountService","Name":"Account Service",)"
            R"("ServiceEnabled":true,"Status":{"Health":"OK","HealthRollup":"","State":"Enabled"}})"
            "\n");
  EXPECT_EQ(Get("/redfish/v1/AccountService", "").status, 403);
}

// Compares a chassis with many members set to one with just its owners, then checks what another
// user sees.
TEST_F(RedfishTest, ChassisDocuments) {
  const testing::UserServiceFixture::NewUserResult owner = users().NewUser("rfchassis");
  const testing::UserServiceFixture::NewUserResult stranger = users().NewUser("rfstranger");
  model::Chassis full;
  full.name = "rack <1>";
  full.type = "RackMount";
  full.environmental_class = "A3";
  full.thermal_direction = "FrontToBack";
  // The floats must be written in their shortest form: 0.1f as 0.1, although widened to double it
  // would print as 0.10000000149011612, and 1e-7f as 1e-7 without a padded exponent.
  full.depth_mm = 0.1f;
  full.width_mm = 1e-7f;
  // False is a value here and must appear in the document; the bare chassis, which never sets it,
  // has no HotPluggable member.
  full.hot_pluggable = false;
  full.asset_tag = "tag-1";
  full.owner_user_id = owner.id;
  full.created_by_user_id = owner.id;
  ASSERT_TRUE(users().stores().chasses_dao->Create(full).ok());
  model::Chassis bare;
  bare.owner_user_id = owner.id;
  bare.created_by_user_id = owner.id;
  ASSERT_TRUE(users().stores().chasses_dao->Create(bare).ok());

  const Answer document = Get("/redfish/v1/Chassis/" + full.id, "Bearer " + owner.key);
  EXPECT_EQ(document.status, 200);
  EXPECT_EQ(document.body,
            absl::StrCat(R"({"@odata.id":"/redfish/v1/Chassis/)", full.id,
                         R"(","@odata.type":"#Chassis.v1_21_0.Chassis","AssetTag":"tag-1",)",
                         R"("ChassisType":"RackMount","DepthMM":0.1,"EnvironmentalClass":"A3",)",
                         R"("HotPluggable":false,"Id":")", full.id,
                         R"(","Name":"rack \u003c1\u003e","ThermalDirection":"FrontToBack",)",
                         R"("WidthMM":1e-7})", "\n"));
  const Answer without = Get("/redfish/v1/Chassis/" + bare.id, "Bearer " + owner.key);
  // Unset members are left out, with two exceptions: ChassisType reads "Blade" and Name is written
  // as null.
  EXPECT_EQ(without.body,
            absl::StrCat(R"({"@odata.id":"/redfish/v1/Chassis/)", bare.id,
                         R"(","@odata.type":"#Chassis.v1_21_0.Chassis",)",
                         R"("ChassisType":"Blade","Id":")", bare.id, R"(","Name":null})", "\n"));

  // Not readable reads as missing: 404 without body.
  const Answer hidden = Get("/redfish/v1/Chassis/" + full.id, "Bearer " + stranger.key);
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "");
  EXPECT_FALSE(hidden.Has("content-type"));
  EXPECT_EQ(Get("/redfish/v1/Chassis/missing", "Bearer " + owner.key).status, 404);

  // A user without any chassis gets an empty array and a count of 0, not an error or a null.
  const Answer none = Get("/redfish/v1/Chassis", "Bearer " + stranger.key);
  EXPECT_EQ(
      none.body,
      R"({"@odata.id":"/redfish/v1/Chassis","@odata.type":"#ChassisCollection.ChassisCollection",)"
      R"("Count":0,"Members":[],"Name":"Chassis Collection"})"
      "\n");
  // The owner was created for this test, so the count is exactly its two chassis, whatever other
  // tests have stored.
  const Answer both = Get("/redfish/v1/Chassis", "Bearer " + owner.key);
  EXPECT_TRUE(absl::StrContains(both.body, R"("Count":2,)")) << both.body;
  EXPECT_TRUE(absl::StrContains(
      both.body, absl::StrCat(R"({"@odata.id":"/redfish/v1/Chassis/)", full.id, R"("})")))
      << both.body;
}

// A system document joins two records with the same id: the device gives the name and the chassis
// link, the stored report gives the actions, BIOS version and memory.
TEST_F(RedfishTest, SystemDocuments) {
  const testing::UserServiceFixture::NewUserResult owner = users().NewUser("rfsystems");
  model::Chassis rack;
  rack.owner_user_id = owner.id;
  rack.created_by_user_id = owner.id;
  ASSERT_TRUE(users().stores().chasses_dao->Create(rack).ok());
  const model::Device reported =
      PutDevice(owner.id, "agent-" + testing::UniqueDatabaseName(), rack.id);
  const model::Device silent = PutDevice(owner.id);
  model::RedfishComputerSystem report;
  // Sharing the device's id is what ties the report to it.
  report.id = reported.id;
  report.actions.push_back(
      {.allowable_values = {"On", "ForceOff"}, .name = "#ComputerSystem.Reset"});
  // An action without a name must not show up: the expected document below lists the reset action
  // alone.
  report.actions.push_back({.allowable_values = {}, .name = ""});
  // The persistent memory is left unset, and its member is then missing from MemorySummary.
  report.memory_summary = model::RedfishMemorySummary{.total_system_memory_gib = 8,
                                                      .total_system_persistent_memory_gib = {}};
  report.bios_version = "1.0";
  ASSERT_TRUE(users().stores().redfish_computer_systems_dao->Upsert(report).ok());

  const Answer document = Get("/redfish/v1/Systems/" + reported.id, "Bearer " + owner.key);
  EXPECT_EQ(document.status, 200);
  const std::string path = "/redfish/v1/Systems/" + reported.id;
  // The reset target is the system's own path followed by /Actions/ComputerSystem.Reset, so a
  // client can post to it as read.
  EXPECT_EQ(document.body,
            absl::StrCat(R"({"@odata.id":")", path,
                         R"(","@odata.type":"#ComputerSystem.v1_14_0.ComputerSystem",)",
                         R"("Actions":{"#ComputerSystem.Reset":{)",
                         R"("ResetType@Redfish.AllowableValues":["On","ForceOff"],"target":")",
                         path, R"(/Actions/ComputerSystem.Reset"}},"BIOSVersion":"1.0","Id":")",
                         reported.id, R"(","Links":{"Chassis":[{"@odata.id":"/redfish/v1/Chassis/)",
                         rack.id, R"("}]},"MemorySummary":{"total_system_memory_gib":8},)",
                         R"("Name":"node"})", "\n"));
  // Without a report, an agent or a chassis the document shrinks to its id, type and name;
  // Actions, Links and the rest are absent, not empty.
  const Answer plain = Get("/redfish/v1/Systems/" + silent.id, "Bearer " + owner.key);
  EXPECT_EQ(plain.body, absl::StrCat(R"({"@odata.id":"/redfish/v1/Systems/)", silent.id,
                                     R"(","@odata.type":"#ComputerSystem.v1_14_0.ComputerSystem",)",
                                     R"("Id":")", silent.id, R"(","Name":"node"})", "\n"));
  // Both devices are counted, so a device is listed whether or not it has a report.
  const Answer list = Get("/redfish/v1/Systems", "Bearer " + owner.key);
  EXPECT_TRUE(absl::StrContains(list.body, R"("Count":2,)")) << list.body;
  EXPECT_TRUE(absl::StrContains(list.body, R"("Name":"Computer System Collection")"));
}

// Sends good and bad bodies to a device that has neither agent nor chassis. A valid body therefore
// ends in a 503 from the user service, which shows that it got past the facade's own checks.
TEST_F(RedfishTest, ResetBodies) {
  const testing::UserServiceFixture::NewUserResult owner = users().NewUser("rfreset");
  const model::Device device = PutDevice(owner.id);
  const std::string path = "/redfish/v1/Systems/" + device.id + "/Actions/ComputerSystem.Reset";
  const std::string refused =
      "ResetType must be one of ForceOff, ForceOn, ForceRestart, GracefulRestart, "
      "GracefulShutdown, Nmi, On, Pause, PowerCycle, PushPowerButton, Resume, Suspend\n";
  const std::string no_agent = "rpc error: code = Unavailable desc = This system has no agent";
  struct Case {
    std::string name, body;
    int status;
    std::string answer;  // empty: not compared
  };
  // A body that cannot be parsed into the request is a 500; one that parses but names no known
  // type is a 400 with the list of types. Member names match in any case, values do not:
  // "resettype" is accepted, "forceoff" is refused.
  std::vector<Case> cases = {
      {"empty", "", 500, ""},
      {"not JSON", "x", 500, ""},
      {"not a text", R"({"ResetType": 5})", 500, ""},
      {"other case of type", R"({"ResetType": "forceoff"})", 400, refused},
      {"empty type", R"({"ResetType": ""})", 400, refused},
      {"no member", "{}", 400, refused},
      {"member name in other case", R"({"resettype": "GracefulRestart"})", 503, no_agent},
  };
  for (const char* type :
       {"ForceOff", "ForceOn", "ForceRestart", "GracefulRestart", "GracefulShutdown", "Nmi", "On",
        "Pause", "PowerCycle", "PushPowerButton", "Resume", "Suspend"}) {
    // Each name passes validation and reaches the user service, which refuses the device: the
    // power types need a control plane, the others an agent.
    cases.push_back({type, absl::StrCat(R"({"ResetType":")", type, R"("})"), 503, ""});
  }
  // The loop above checks the status alone. These two pin the message for each route:
  // GracefulRestart needs an agent, ForceOff needs a control plane.
  cases.push_back({"no agent", R"({"ResetType":"GracefulRestart"})", 503, no_agent});
  cases.push_back({"no control plane", R"({"ResetType":"ForceOff"})", 503,
                   "rpc error: code = Unavailable desc = This system cannot have its power "
                   "managed because it is not a part of a control plane"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call("POST", path, "Bearer " + owner.key, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer);
    }
    // The text of a 500 is not pinned, but there must be one.
    if (c.status == 500) {
      EXPECT_FALSE(answer.body.empty());
    }
  }
  // The body is valid, so the 404 comes from the unknown system id.
  const Answer missing =
      rest().Call("POST", "/redfish/v1/Systems/none/Actions/ComputerSystem.Reset",
                  "Bearer " + owner.key, R"({"ResetType":"On"})");
  EXPECT_EQ(missing.status, 404);
  // The body is 4194305 spaces, one byte more than 4 MiB. A short body that is not JSON gets 500
  // above, so the 413 shows that the size is refused before the content is judged.
  const Answer large =
      rest().Call("POST", path, "Bearer " + owner.key, std::string(4 * 1024 * 1024 + 1, ' '));
  EXPECT_EQ(large.status, 413);
}

// redfishtool from Debian against the plain port.
TEST_F(RedfishTest, Redfishtool) {
  const std::string password = "rf-" + testing::UniqueDatabaseName();
  const std::string username = UserWithPassword("rftool", password, true);
  // UserWithPassword returns just the name, and the records below need the owner's id.
  const std::string user_id = users().stores().users_dao->FindByUsername(username)->id;
  model::Chassis rack;
  rack.name = "rack";
  rack.owner_user_id = user_id;
  rack.created_by_user_id = user_id;
  ASSERT_TRUE(users().stores().chasses_dao->Create(rack).ok());
  const model::Device device = PutDevice(user_id, "agent-" + testing::UniqueDatabaseName());
  model::RedfishComputerSystem report;
  report.id = device.id;
  // redfishtool reads these values from the system document and checks a requested type against
  // them, so the list decides which resets it will send.
  report.actions.push_back(
      {.allowable_values = {"On", "GracefulRestart"}, .name = "#ComputerSystem.Reset"});
  ASSERT_TRUE(users().stores().redfish_computer_systems_dao->Upsert(report).ok());

  const std::string address = rest().Url("").substr(std::string("http://").size());
  // "-S Never" keeps the tool on plain HTTP and "-A Basic" has it send the credentials themselves
  // instead of opening a session. The arguments reach the shell unquoted, so they must not hold
  // spaces or shell characters.
  const auto run = [&](const std::string& credentials, const std::string& command,
                       std::string& out) {
    return Shell(
        absl::StrCat("redfishtool -r ", address, " -S Never -A Basic ", credentials, " ", command),
        out);
  };
  const std::string good = "-u " + username + " -p " + password;
  std::string out;
  EXPECT_EQ(run(good, "root", out), 0) << out;
  EXPECT_TRUE(absl::StrContains(out, "RootService")) << out;
  EXPECT_EQ(run(good, "Systems list", out), 0) << out;
  EXPECT_TRUE(absl::StrContains(out, device.id)) << out;
  EXPECT_EQ(run(good, "Systems -I " + device.id + " get", out), 0) << out;
  EXPECT_TRUE(absl::StrContains(out, "#ComputerSystem.Reset")) << out;
  EXPECT_EQ(run(good, "Chassis list", out), 0) << out;
  EXPECT_TRUE(absl::StrContains(out, rack.id)) << out;
  EXPECT_EQ(run(good, "Chassis -I " + rack.id + " get", out), 0) << out;
  EXPECT_TRUE(absl::StrContains(out, "\"rack\"")) << out;

  // A type the system does not offer is refused by the client before anything is sent.
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  // The report offers On and GracefulRestart, so the tool exits with 8 for PowerCycle. The log,
  // captured from just before this call, shows that no reset request came in.
  EXPECT_EQ(run(good, "Systems -I " + device.id + " reset PowerCycle", out), 8) << out;
  EXPECT_FALSE(log->Contains("postV1SystemsActionReset()"));

  EXPECT_NE(run("-u " + username + " -p wrong", "Systems list", out), 0) << out;
}

// A reset reaches the device's agent (the simulator) through the user service and its tunnel.
TEST_F(RedfishTest, ResetsReachTheAgent) {
  using Kind = agent::v1::TunnelServerToAgent::MessageTypeCase;
  using Scripted = testing::agentsim::Answer;
  const testing::UserServiceFixture::NewUserResult owner = users().NewUser("rfagentowner");
  const testing::UserServiceFixture::NewUserResult member = users().NewUser("rfmember");
  // The owner signs in with Basic credentials; their agent holds the owner's key.
  const std::string password = "rf-" + testing::UniqueDatabaseName();
  // The agent signs in with the owner's API key and the HTTP requests with a password, so one
  // account needs both. NewUser supplies the key; the password and the confirmed email are added
  // here by an update.
  model::User stored = users().stores().users_dao->FindByID(owner.id).value();
  const std::string hash = password::HashPassword(password).value();
  stored.password.assign(hash.begin(), hash.end());
  stored.email_confirmed = true;
  ASSERT_TRUE(users().stores().users_dao->Update(stored).ok());
  const std::string username = stored.username;
  const std::string owner_id = owner.id;
  const model::Device device = PutDevice(owner_id, "agent-" + testing::UniqueDatabaseName());
  model::RedfishComputerSystem report;
  report.id = device.id;
  report.actions.push_back(
      {.allowable_values = {"On", "GracefulRestart"}, .name = "#ComputerSystem.Reset"});
  ASSERT_TRUE(users().stores().redfish_computer_systems_dao->Upsert(report).ok());
  const std::string team = users().NewTeam(owner.id, {member.id});
  // This device names an agent too, so the member's refusal further down cannot be put down to a
  // missing agent.
  model::Device teams;
  teams.name = "team's";
  teams.owner_team_id = team;
  teams.created_by_user_id = owner.id;
  teams.agent_id = "agent-" + testing::UniqueDatabaseName();
  ASSERT_TRUE(users().stores().devices_dao->Create(teams).ok());

  // The mutable_ call marks the response as present although it has no content; a message without
  // it would carry no reset response at all.
  agent::v1::TunnelAgentToServer done;
  done.mutable_redfish_reset_response();
  testing::agentsim::TunnelScript script;
  script.answers[Kind::kRedfishResetRequest] = Scripted::Reply(done);
  // These two requests from the server are left unanswered. The second still serves as a signal
  // below that the announcement has been taken up.
  script.answers.try_emplace(Kind::kGetRedfishComputerSystemRequest, Scripted::Silence());
  script.answers.try_emplace(Kind::kGetRedfishEthernetInterfacesRequest, Scripted::Silence());
  testing::agentsim::SimulatedAgent agent("127.0.0.1:" + std::to_string(users().port()), owner.key);
  std::unique_ptr<testing::agentsim::SimulatedTunnel> tunnel = agent.OpenTunnel(script);
  tunnel->Announce(device.agent_id);
  // The tunnel must be ready before the first reset is posted, so the test waits for the server's
  // request here and then for a Redis subscriber for this agent. Redis pub/sub keeps nothing for
  // late subscribers, so a reset sent too early could be lost.
  ASSERT_TRUE(
      tunnel->WaitForReceived(Kind::kGetRedfishEthernetInterfacesRequest, absl::Seconds(10)));
  ASSERT_TRUE(agentgrpcserver::testing::WaitForOutboxSubscribers(users().redis(), device.agent_id));

  const std::string path = "/redfish/v1/Systems/" + device.id + "/Actions/ComputerSystem.Reset";
  const std::string basic = Basic(username + ":" + password);
  // The second body has the member name in lower case and an extra member; both bodies must be
  // accepted alike, with 204 and no content.
  for (const std::string body :
       {R"({"ResetType":"GracefulRestart"})", R"({"resettype":"GracefulRestart","x":1})"}) {
    SCOPED_TRACE(body);
    const Answer answer = rest().Call("POST", path, basic, body);
    EXPECT_EQ(answer.status, 204) << answer.body;
    EXPECT_EQ(answer.body, "");
    EXPECT_FALSE(answer.Has("content-type"));
  }
  // One request per body must have reached the agent, so a 204 given without contacting it would
  // be caught here.
  std::vector<testing::agentsim::ReceivedEnvelope> resets =
      tunnel->ReceivedOf(Kind::kRedfishResetRequest);
  ASSERT_EQ(resets.size(), 2u);
  EXPECT_EQ(resets[0].message.redfish_reset_request().reset_type(),
            redfish::v1::RT_GracefulRestart);

  // The agent's failure is the user service's.
  tunnel->SetAnswer(Kind::kRedfishResetRequest, Scripted::Error(9, "not now"));
  // Code 9 is gRPC's FAILED_PRECONDITION. The facade must pass on both the code's name and the
  // agent's text.
  const Answer failed = rest().Call("POST", path, basic, R"({"ResetType":"ForceRestart"})");
  EXPECT_EQ(failed.body, "rpc error: code = FailedPrecondition desc = not now");
  // Puts the successful answer back, since the redfishtool reset below expects exit code 0.
  tunnel->SetAnswer(Kind::kRedfishResetRequest, Scripted::Reply(done));

  // A member of the owning team may read the device but not reset it.
  const std::string team_path = "/redfish/v1/Systems/" + teams.id + "/Actions/ComputerSystem.Reset";
  EXPECT_EQ(Get("/redfish/v1/Systems/" + teams.id, "Bearer " + member.key).status, 200);
  const Answer refused =
      rest().Call("POST", team_path, "Bearer " + member.key, R"({"ResetType":"ForceRestart"})");
  // A record the caller may read but not change gives 403 with a reason, unlike an unreadable
  // chassis, which gives a bare 404.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            "rpc error: code = PermissionDenied desc = No permission to access this "
            "record");

  // redfishtool reads the action and its values, then posts the reset.
  const std::string address = rest().Url("").substr(std::string("http://").size());
  std::string out;
  const std::string tool =
      absl::StrCat("redfishtool -r ", address, " -S Never -A Basic -u ", username, " -p ", password,
                   " Systems -I ", device.id, " reset ");
  // The tunnel keeps what it received earlier in the test, so the checks below compare against
  // this count: one more after GracefulRestart, and no further one after PowerCycle, which the
  // tool refuses itself.
  const size_t before = tunnel->ReceivedOf(Kind::kRedfishResetRequest).size();
  EXPECT_EQ(Shell(tool + "GracefulRestart", out), 0) << out;
  resets = tunnel->ReceivedOf(Kind::kRedfishResetRequest);
  ASSERT_EQ(resets.size(), before + 1);
  EXPECT_EQ(resets.back().message.redfish_reset_request().reset_type(),
            redfish::v1::RT_GracefulRestart);
  EXPECT_EQ(Shell(tool + "PowerCycle", out), 8) << out;
  EXPECT_EQ(tunnel->ReceivedOf(Kind::kRedfishResetRequest).size(), before + 1);
}

// With the token store down every credentialed request is answered 500 by the facade, while
// the REST gate refuses the same request with 403.
TEST_F(RedfishTest, TokenStoreDownAnswers500) {
  OwnRedis redis;  // the token store, stopped below
  ASSERT_NE(&redis.client(), nullptr);
  // Just the tokens DAO uses the Redis that gets stopped. Keys and users stay on the shared
  // fixture's stores, so the token lookup is the one thing that breaks.
  redis::RedisTokensDAO tokens(redis.client());
  app::Stores& stores = users().stores();
  // The facade and the REST gate are put on one router with the same stores, so both face the same
  // failure and their answers can be compared.
  http::Router router;
  std::unique_ptr<redfishendpoint::RedfishEndpoint> facade = redfishendpoint::RedfishEndpoint::New(
      redfishendpoint::AuthorizationMiddleware(*stores.api_keys_dao, tokens, *stores.users_dao,
                                               kSigningKey),
      router, users().service());
  const restendpoint::AuthorizationMiddleware rest_gate(*stores.api_keys_dao, tokens,
                                                        *stores.users_dao, kSigningKey);
  http::Router& v1 = router.PathPrefix("/v1");
  // The lambda holds the gate by reference, so the gate has to stay alive as long as the router
  // serves requests.
  v1.Use([&rest_gate](http::Handler next) { return rest_gate.Middleware(std::move(next)); });
  v1.HandlePrefix("",
                  [](http::Request&, http::ResponseWriter& writer) { (void)writer.Write("in"); });
  LoopbackServer server(router);
  const testing::UserServiceFixture::NewUserResult user = users().NewUser("rfstoredown");
  const std::string bearer = "-H 'Authorization: Bearer " + user.key + "'";
  // Shows that the key works while Redis is up, so the failures after the stop are caused by the
  // stop.
  EXPECT_EQ(Curl(server.Url("/redfish"), {bearer}).status, 200);

  redis.Stop();
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  const Answer failed = Curl(server.Url("/redfish/v1/Systems"), {bearer});
  // The credential is an API key whose own store still works, yet the request fails, because the
  // token store is asked as well and its error is not taken to mean "no such token".
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "An internal error has occurred\n");
  EXPECT_EQ(failed.Header("x-content-type-options"), "nosniff");
  EXPECT_TRUE(log->Contains("Failed finding token"));
  // The REST gate treats the same failure as a refused credential.
  EXPECT_EQ(Curl(server.Url("/v1/chasses"), {bearer}).status, 403);
  // The service root does not look at credentials.
  EXPECT_EQ(Curl(server.Url("/redfish/v1/"), {bearer}).status, 200);
}

}  // namespace
}  // namespace vornal::resttest
