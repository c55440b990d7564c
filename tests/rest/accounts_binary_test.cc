// Sign-up, sign-in and account reads as an anonymous or foreign caller drives them against the
// vornal-api binary: registrations that would remove a live account, passwords bcrypt cannot
// take, forced team membership, and secrets in answers and trace lines.

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/storage/model/linked_account.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/email/testing/fake_smtp_server.h"
#include "pkg/password/password.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

// Has to equal the password the administrator is seeded with: the registration test signs in with
// it to show that the account still works.
constexpr char kSeededAdminPassword[] = "test-admin-password";

// A name unique to this run, of letters, digits and "-".
std::string AccountsUniqueName(const std::string& stem) {
  // Characters other than letters and digits become "-", and trailing dashes are cut, so a prefix
  // like "t:12:" would turn the stem "eve1" into "eve1-t-12". The name depends on the stem and the
  // prefix alone, so accounts that must differ need different stems.
  std::string name = absl::StrCat(stem, "-", testing::RedisKeyPrefix());
  for (char& c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  while (!name.empty() && name.back() == '-') name.pop_back();
  return name;
}

// Builds the body with the JSON library rather than by joining strings, so a password with a NUL
// byte is escaped and reaches the server whole. The default password suits cases that are about
// the name or address.
std::string AccountsSignUpBody(const std::string& username, const std::string& email,
                               const std::string& password = "long-enough-pass") {
  return nlohmann::json{{"user",
                         {{"first", "Eve"},
                          {"last", "Stranger"},
                          {"email", email},
                          {"username", username},
                          {"password", password}}}}
      .dump();
}

// One binary for the suite, at trace level, with a mailer on a loopback SMTP server.
class AccountsBinaryTest : public ::testing::Test {
 protected:
  // The mail server and the stores come first because the binary's environment needs the port of
  // one and the database URL of the other. A failed ASSERT leaves the ports that were not yet read
  // at 0.
  static void SetUpTestSuite() {
    smtp_ = new email::testing::FakeSmtpServer(email::testing::FakeSmtpServer::Config());
    binary_ = new BinaryStores();
    api_ = new app::ApiProcess({"--trace"},
                               {{"MONGO_URL", binary_->mongo_url},
                                {"SMTP_URL", absl::StrCat("smtp://127.0.0.1:", smtp_->port())},
                                {"EMAIL_DOMAIN", "example.org"}});
    // The API port is read from the running process, so the start has to be complete before
    // ListeningPort is asked.
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    port_ = api_->ListeningPort();
    ASSERT_GT(port_, 0) << api_->Stderr();
    const std::optional<std::string> prometheus =
        api_->WaitForLine("Listening for Prometheus via http on port ");
    ASSERT_TRUE(prometheus.has_value()) << api_->Stderr();
    // Takes what follows "on port ", eight characters long, as the number. atoi gives 0 for text
    // that is no number, which the next check turns into a failure.
    prometheus_port_ = std::atoi(prometheus->substr(prometheus->find("on port ") + 8).c_str());
    ASSERT_GT(prometheus_port_, 0) << *prometheus;
  }
  // Takes things down in the reverse order of their making, so the process has ended before the
  // stores and the mail server it uses go away. Deleting a null pointer does nothing, which covers
  // a set-up that stopped early.
  static void TearDownTestSuite() {
    delete api_;
    delete binary_;
    delete smtp_;
  }

  // Reaches the database of the running binary directly. Tests use it to put records in place that
  // the API would not make in that form, and to check what a request really left behind.
  static app::Stores& stores() { return binary_->stores; }

  // Leaving out the authorization makes the call anonymous, as no header is sent at all; leaving
  // out the body also leaves out the content type.
  static Answer Call(const std::string& method, const std::string& path,
                     const std::string& authorization = "", const std::string& body = "") {
    return CallPort(port_, method, path, authorization, body);
  }
  static Answer CallPort(int port, const std::string& method, const std::string& path,
                         const std::string& authorization = "", const std::string& body = "") {
    std::vector<std::string> args = {"-X " + method};
    // The header is wrapped in single quotes for curl's command line, so an authorization value
    // must not contain one itself.
    if (!authorization.empty()) args.push_back("-H 'Authorization: " + authorization + "'");
    if (!body.empty()) args.push_back("-H 'Content-Type: application/json'");
    return Curl(absl::StrCat("http://127.0.0.1:", port, path), args, body, !body.empty());
  }

  // A confirmed account with a password and an API key; answers "Bearer <key>".
  static std::string PutUser(const std::string& stem, model::User& user) {
    // The order of steps counts: user.id is read after the user was created, and key.key after the
    // key was. The caller's user is filled in along the way, so its id, name and address can be
    // used in later checks.
    user.username = AccountsUniqueName(stem);
    user.email = user.username + "@example.com";
    user.first = "Vic";
    user.last = "Tim";
    user.email_confirmed = true;
    EXPECT_TRUE(stores().users_dao->Create(user).ok());
    model::ApiKey key;
    key.description = stem;
    key.created_by_user_id = user.id;
    EXPECT_TRUE(stores().api_keys_dao->Create(key).ok());
    return "Bearer " + key.key;
  }

  // The log lines written from now until the binary has logged a later request: the gate logs
  // every path at trace level, so a request for a marker path closes the window.
  class LogWindow {
   public:
    // Remembers how many lines there are, so the window has to be made before the request it is to
    // cover. With 120 lines now and 127 at Close, the last seven are returned.
    LogWindow() : from_(api_->Lines().size()) {}
    std::vector<std::string> Close() {
      const std::string marker = AccountsUniqueName("marker");
      (void)Call("GET", "/v1/plans/" + marker);
      EXPECT_TRUE(api_->WaitForLine(marker).has_value());
      const std::vector<std::string>& all = api_->Lines();
      return std::vector<std::string>(all.begin() + static_cast<long>(from_), all.end());
    }

   private:
    size_t from_;
  };

  // Shared by the tests of the suite, which therefore run against one database and one process.
  // Records of one test are still there in the next, hence the generated names.
  static inline email::testing::FakeSmtpServer* smtp_ = nullptr;
  static inline BinaryStores* binary_ = nullptr;
  static inline app::ApiProcess* api_ = nullptr;
  static inline int port_ = 0;
  static inline int prometheus_port_ = 0;
};

// A registration takes a user name or address over only from a pending registration. The
// seeded administrator (unconfirmed, no mailbox) and an account made by a provider sign-in
// (unconfirmed, with its link) are live: the registration answers as for a confirmed holder
// and leaves them as they were.
TEST_F(AccountsBinaryTest, RegistrationTakesOverOnlyAPendingRegistration) {
  // The administrator is given an address first, so that there is one for the second case to
  // collide with.
  model::User admin = stores().users_dao->FindByID(model::kAdminUserID).value();
  admin.email = AccountsUniqueName("root") + "@example.com";
  ASSERT_TRUE(stores().users_dao->Update(admin).ok());

  // email_confirmed is not set, so apart from the linked account made below this user looks like a
  // registration still waiting for its confirmation. The link is what has to protect it.
  model::User linked;
  linked.username = AccountsUniqueName("provider");
  linked.email = linked.username + "@example.com";
  linked.first = "Pro";
  linked.last = "Vider";
  ASSERT_TRUE(stores().users_dao->Create(linked).ok());
  model::LinkedAccount link;
  link.identity_provider = "GitHub";
  link.user_id = linked.id;
  link.created_by_user_id = linked.id;
  ASSERT_TRUE(stores().linked_accounts_dao->Create(link).ok());

  // holder is the id of the live account that owns the name or address being asked for; the checks
  // read that account before and after the request.
  struct Case {
    std::string name, username, email, holder;
  };
  // Each case collides in one field and has a fresh value in the other, so both the user name and
  // the address must be enough on their own to have a registration refused.
  const std::vector<Case> cases = {
      {"the administrator's user name", "admin", AccountsUniqueName("eve1") + "@example.com",
       model::kAdminUserID},
      {"the administrator's address", AccountsUniqueName("eve2"), admin.email, model::kAdminUserID},
      {"a provider account's user name", linked.username,
       AccountsUniqueName("eve3") + "@example.com", linked.id},
      {"a provider account's address", AccountsUniqueName("eve4"), linked.email, linked.id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, so a change made by one request is blamed on that case and not on a
    // later one.
    const model::User before = stores().users_dao->FindByID(c.holder).value();
    const Answer refused = Call("POST", "/v1/users", "", AccountsSignUpBody(c.username, c.email));
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_TRUE(absl::StrContains(refused.body, "duplicate key")) << refused.body;
    // Kept as a StatusOr because a removed account would show up here as a failed lookup, which
    // the next line reports with its status.
    absl::StatusOr<model::User> after = stores().users_dao->FindByID(c.holder);
    ASSERT_TRUE(after.ok()) << after.status();
    EXPECT_EQ(after->username, before.username);
    EXPECT_EQ(after->email, before.email);
    // The sign-up brings a password of its own, so an account taken over in place would differ
    // here even with its name and address unchanged.
    EXPECT_EQ(after->password, before.password);
  }
  // Comparing stored fields does not show that the account can still be used, so the administrator
  // also signs in through the API.
  const Answer signed_in =
      Call("POST", "/v1/tokenAuth", "",
           nlohmann::json{{"username", "admin"}, {"password", kSeededAdminPassword}}.dump());
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;

  // A pending registration still gives way.
  const std::string pending_name = AccountsUniqueName("pending");
  const Answer pending = Call("POST", "/v1/users", "",
                              AccountsSignUpBody(pending_name, pending_name + "@example.com"));
  ASSERT_EQ(pending.status, 201) << pending.body;
  const std::string pending_id = BodyJson(pending)["user"].value("id", "");
  // Same user name, other address: the first registration was never confirmed, so this one is
  // accepted and replaces it. The old id must be gone and the name must lead to the id in the
  // second answer.
  const Answer replaced = Call("POST", "/v1/users", "",
                               AccountsSignUpBody(pending_name, pending_name + "-2@example.com"));
  ASSERT_EQ(replaced.status, 201) << replaced.body;
  EXPECT_TRUE(dao::IsErrNotFound(stores().users_dao->FindByID(pending_id).status()));
  EXPECT_EQ(stores().users_dao->FindByUsername(pending_name)->id,
            BodyJson(replaced)["user"].value("id", ""));

  // The next start finds its administrator.
  app::ApiProcess restarted({}, {{"MONGO_URL", binary_->mongo_url}});
  // The second process opens the same database after the refused registrations, so a lost or
  // altered administrator would show at start-up.
  EXPECT_TRUE(restarted.WaitUntilStarted()) << restarted.Stderr();
}

// bcrypt works on at most 72 bytes and, in its usual form, stops at a NUL. Such passwords must be
// refused with a 400 and a clear text, and not be cut short or reported as a server fault.
TEST_F(AccountsBinaryTest, APasswordBcryptCannotTakeIsTheCallersError) {
  struct Case {
    std::string name, password, text;
  };
  // 73 is one byte past the limit. The second password gives its length, 9, because building the
  // string from the literal alone would stop at the NUL and leave just "pass".
  const std::vector<Case> cases = {
      {"73 bytes", std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
      {"NUL", std::string("pass\0word", 9), "bcrypt: password contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first two characters of the case name, "73" and "NU", keep the user names of the cases
    // apart.
    const std::string name = AccountsUniqueName("long-" + c.name.substr(0, 2));
    const Answer refused =
        Call("POST", "/v1/users", "", AccountsSignUpBody(name, name + "@example.com", c.password));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(refused.body, "rpc error: code = InvalidArgument desc = " + c.text);
    // A refusal has to come before anything is stored, or the user name would be taken by an
    // account nobody can sign in to.
    EXPECT_TRUE(dao::IsErrNotFound(stores().users_dao->FindByUsername(name).status()));
  }
  const std::string name = AccountsUniqueName("seventy-two");
  // The other side of the boundary: exactly 72 bytes are accepted, so the check must compare with
  // "more than 72".
  EXPECT_EQ(Call("POST", "/v1/users", "",
                 AccountsSignUpBody(name, name + "@example.com", std::string(72, 'p')))
                .status,
            201);
}

// A user lists another in a team of theirs: the member's account reads as its public profile,
// and the team's hooks veto nothing of the member's. The member's own team still does.
TEST_F(AccountsBinaryTest, ForcedMembershipShowsTheProfileAndVetoesNothing) {
  // The lambdas made below name this trigger type. The result of creating it is dropped, so a
  // record that is already there does not fail the test.
  model::LambdaTriggerType trigger;
  trigger.id = model::kServiceInstanceCreateTriggerTypeID;
  trigger.name = "Service instance creation";
  (void)stores().lambda_trigger_types_dao->Create(trigger);
  // A visible service with a free plan is what the instance requests below ask for; being free,
  // the plan needs no payment method from the user.
  model::Service service;
  service.name = AccountsUniqueName("svc");
  service.visible = true;
  ASSERT_TRUE(stores().services_dao->Create(service).ok());
  model::Plan plan;
  plan.name = "free";
  plan.service_id = service.id;
  plan.visible = true;
  plan.free = true;
  ASSERT_TRUE(stores().plans_dao->Create(plan).ok());

  model::User attacker, victim;
  const std::string attacker_auth = PutUser("attacker", attacker);
  const std::string victim_auth = PutUser("victim", victim);
  // Makes a team owned by the caller with the given member and returns its id. The check is an
  // EXPECT because a lambda that returns a value cannot use ASSERT.
  const auto team_of = [](const std::string& auth, const std::string& member) {
    const Answer made =
        Call("POST", "/v1/teams", auth,
             nlohmann::json{{"team", {{"name", "t"}, {"members", {member}}}}}.dump());
    EXPECT_EQ(made.status, 201) << made.body;
    return BodyJson(made)["team"].value("id", "");
  };
  // The check of a new script runs it, so the lambda is made with one that passes and then
  // given one that always fails.
  const auto veto_of = [](const std::string& auth, const std::string& team,
                          const std::string& text) {
    const Answer made =
        Call("POST", "/v1/lambdas", auth,
             nlohmann::json{{"lambda",
                             {{"name", "veto"},
                              {"ownerTeam", team},
                              {"script", "return { handler = function() end }"},
                              {"scriptContentType", "text/x-lua"},
                              {"runAtControlPlane", true},
                              {"triggerType", model::kServiceInstanceCreateTriggerTypeID}}}}
                 .dump());
    ASSERT_EQ(made.status, 201) << made.body;
    // Updating through the stores skips the check that the API runs on a new script. The text ends
    // up inside a single-quoted Lua string, so it must not contain a single quote.
    model::Lambda lambda =
        stores().lambdas_dao->FindByID(BodyJson(made)["lambda"].value("id", "")).value();
    lambda.script = "error('" + text + "')";
    ASSERT_TRUE(stores().lambdas_dao->Update(lambda).ok());
  };
  const std::string instance = nlohmann::json{{"serviceInstance", {{"plan", plan.id}}}}.dump();

  // The victim takes no part in this: the other user names the victim's id, and the membership
  // stands from then on. What follows checks how much that alone gives away.
  const std::string trap = team_of(attacker_auth, victim.id);
  const Answer read = Call("GET", "/v1/users/" + victim.id, attacker_auth);
  ASSERT_EQ(read.status, 200) << read.body;
  const nlohmann::json profile = BodyJson(read)["user"];
  EXPECT_EQ(profile.value("id", ""), victim.id);
  EXPECT_EQ(profile.value("username", ""), victim.username);
  EXPECT_EQ(profile.value("first", ""), "Vic");
  // The victim belongs to no other team yet, so the list holds exactly the one just made.
  EXPECT_EQ(profile["teams"], nlohmann::json::array({trap})) << read.body;
  // The fallback "?" tells an absent field from an empty one: the address must be present and
  // blank. The next check looks for it in the rest of the body too.
  EXPECT_EQ(profile.value("email", "?"), "") << read.body;
  EXPECT_FALSE(absl::StrContains(read.body, victim.email)) << read.body;
  // These fields must be missing altogether, not merely empty, since their presence would already
  // say something about the account.
  for (const char* hidden : {"emailConfirmed", "linkedAccounts", "paymentMethods"}) {
    EXPECT_FALSE(profile.contains(hidden)) << hidden << ": " << read.body;
  }
  EXPECT_TRUE(profile["serviceInstances"].empty()) << read.body;
  // The account itself still reads everything.
  const Answer own = Call("GET", "/v1/users/me", victim_auth);
  // The same account read with its own key shows the address and its confirmation, so the blanks
  // above come from who is asking and not from missing data.
  EXPECT_TRUE(absl::StrContains(own.body, victim.email)) << own.body;
  EXPECT_TRUE(BodyJson(own)["user"].value("emailConfirmed", false)) << own.body;

  // This hook has to be tried before the victim's own team gets one; with both in place, a veto
  // would come either way and say nothing about the foreign team.
  veto_of(attacker_auth, trap, "attacker says no");
  const Answer created = Call("POST", "/v1/serviceInstances", victim_auth, instance);
  EXPECT_EQ(created.status, 201) << created.body;

  // Here the victim owns the team and is its member, and the same request is now refused. The text
  // in the answer shows that it was this hook that ran, which also proves that the script does
  // fail when it is called.
  veto_of(victim_auth, team_of(victim_auth, victim.id), "my own team says no");
  const Answer vetoed = Call("POST", "/v1/serviceInstances", victim_auth, instance);
  EXPECT_EQ(vetoed.status, 500) << vetoed.body;
  EXPECT_TRUE(absl::StrContains(vetoed.body, "my own team says no")) << vetoed.body;
}

// Bodies that do not decode, and paths that carry a credential of their own: neither the
// answer nor any line logged at trace level repeats the secret.
TEST_F(AccountsBinaryTest, NoSecretReachesAnAnswerOrALogLine) {
  // Gives the cases that need a signed-in caller a valid key, so that they get past the gate and
  // reach the decoding or lookup under test.
  model::User payer;
  const std::string auth = PutUser("payer", payer);
  // secret is the piece of the request that must turn up nowhere, and status pins down the failure
  // expected, so a case cannot pass by being turned away for another reason.
  struct Case {
    std::string name, method, path, auth, body, secret;
    int status;
    bool prometheus = false;  // sent to the Prometheus-compatible listener, which has no gate
  };
  // The bodies fail in two ways: a number stands where text is expected, or the JSON stops inside
  // the password. Error messages of parsers tend to quote the input at that point. The path cases
  // use made-up tokens, so the lookup itself answers 404.
  const std::vector<Case> cases = {
      {"numeric card number", "POST", "/v1/paymentMethods", auth,
       R"({"paymentMethod":{"cardNumber":4242424242424242}})", "4242424242424242", 400},
      {"numeric CVC", "POST", "/v1/paymentMethods", auth,
       R"({"paymentMethod":{"cardNumber":"4000056655665556","cardCVC":98765431}})", "98765431",
       400},
      {"truncated password grant", "POST", "/v1/tokenAuth", "",
       R"({"username":"alice","password":"hunter2-zq)", "hunter2-zq", 400},
      {"truncated sign-up", "POST", "/v1/users", "",
       R"({"user":{"username":"bob","password":"pw-sign-up-zq)", "pw-sign-up-zq", 400},
      {"confirmation token in the path", "GET", "/v1/confirmEmails/confirm-secret-zq1", "", "",
       "confirm-secret-zq1", 404},
      {"invite in the path", "GET", "/v1/acceptInvites/invite-secret-zq2", "", "",
       "invite-secret-zq2", 404},
      {"invite read by its identifier", "GET", "/v1/invites/invite-secret-zq3", auth, "",
       "invite-secret-zq3", 404},
      {"invite deleted by its identifier", "DELETE", "/v1/invites/invite-secret-zq4", auth, "",
       "invite-secret-zq4", 404},
      {"confirmation token on the Prometheus listener", "GET",
       "/v1/confirmEmails/confirm-secret-zq5", "", "", "confirm-secret-zq5", 404, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened before the request, so the lines logged while it is handled fall inside the window.
    LogWindow window;
    const Answer answer =
        CallPort(c.prometheus ? prometheus_port_ : port_, c.method, c.path, c.auth, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_FALSE(absl::StrContains(answer.body, c.secret)) << answer.body;
    const std::vector<std::string> lines = window.Close();
    // Finding no secret in an empty window would prove nothing, so the loop also has to meet at
    // least one line of the kind that records a path. The two listeners word that line
    // differently, hence the choice by prometheus.
    bool path_logged = false;
    for (const std::string& line : lines) {
      EXPECT_FALSE(absl::StrContains(line, c.secret)) << line;
      path_logged |= absl::StrContains(
          line, c.prometheus ? "Request for unsupported route" : "AuthorizationMiddleware()");
    }
    EXPECT_TRUE(path_logged);
  }
}

}  // namespace
}  // namespace vornal::resttest
