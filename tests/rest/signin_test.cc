// Sign-in and onboarding over REST: the token routes, sign-up, the account reads, e-mail
// confirmation and invite acceptance, over the real user service, MongoDB development server
// and redis-server, a real mailer on a loopback SMTP server, driven by curl.

#include <openssl/sha.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/settings/option_spec.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/email_confirmation_tokens_dao.h"
#include "cmd/api/storage/dao/invites_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/invite.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/storage/redis/stores/redis_tokens_dao.h"
#include "gtest/gtest.h"
#include "jwt/jwt.hpp"
#include "nlohmann/json.hpp"
#include "pkg/email/new_mailer.h"
#include "pkg/email/testing/fake_smtp_server.h"
#include "pkg/log/captured_log.h"
#include "pkg/password/password.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

using SmtpServer = email::testing::FakeSmtpServer;

// SHA-256 of the text as 64 lower-case hex digits, the form in which the Redis keys of tokens name
// them; the tests use it to find a token's key.
std::string DigestHex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// Prepares the process-wide settings and environment. setenv overwrites here, so each call resets
// the values whatever an earlier test left.
void UseSettings(const std::string& console_url) {
  settings::Registry& registry = settings::Global();
  const std::vector<std::string> keys = registry.Keys();
  // Options go into the global registry only once: the second suite in this binary calls this
  // function again and must not add them twice.
  if (std::find(keys.begin(), keys.end(), "email-domain") == keys.end()) {
    for (const settings::OptionSpec& def : settings::AllOptions()) registry.Add(def);
  }
  // Must be the key RestServer gives its gate; otherwise tokens issued by the sign-in route would
  // not pass the gate.
  setenv("TOKEN_SIGNING_KEY", kSigningKey, 1);
  setenv("EMAIL_DOMAIN", "example.org", 1);
  setenv("CONSOLE_URL", console_url.c_str(), 1);
  setenv("GITHUB_CLIENT_ID", "gh-client", 1);
  setenv("GITLAB_CLIENT_ID", "gl-client", 1);
}

class SigninTest : public ::testing::Test {
 protected:
  // Each step needs the one before: the mailer needs the SMTP server's port, the fixture the
  // mailer, the REST server the fixture. The suite's tests share these objects, so they must use
  // names and addresses of their own.
  static void SetUpTestSuite() {
    UseSettings("https://console.test");
    smtp_ = new SmtpServer(SmtpServer::Config());
    // release() leaves the mailer to the suite, which deletes it in TearDownTestSuite after the
    // fixture that was given the pointer.
    mailer_ = email::NewMailer({.sendgrid_username = "",
                                .sendgrid_password = "",
                                .smtp_url = absl::StrCat("smtp://127.0.0.1:", smtp_->port()),
                                .email_domain = "example.org"})
                  .release();
    fixture_ = new testing::UserServiceFixture(
        {.mailer = mailer_, .stripe_service = nullptr, .make_stripe_service = {}});
    server_ = new RestServer(*fixture_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete fixture_;
    delete mailer_;
    delete smtp_;
  }

  static testing::UserServiceFixture& users() { return *fixture_; }
  static RestServer& rest() { return *server_; }

  // A stored account with `password` (none when empty).
  static model::User PutUser(const std::string& name, const std::string& password, bool confirmed) {
    // The counter and the key prefix keep names apart within the shared database: a first call
    // with pw-ok gives pw-ok-, the prefix and -1.
    static int counter = 0;
    model::User user;
    user.username = absl::StrCat(name, "-", testing::RedisKeyPrefix(), "-", ++counter);
    user.email = user.username + "@example.com";
    user.first = "Ada";
    user.last = "Lovelace";
    user.email_confirmed = confirmed;
    // No hash is stored for an empty password, and such an account must refuse the password grant
    // even when the password sent is empty too.
    if (!password.empty()) {
      const std::string hash = password::HashPassword(password).value();
      user.password.assign(hash.begin(), hash.end());
    }
    // Create must fill in user.id, which the tests read from the returned copy. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_TRUE(users().stores().users_dao->Create(user).ok());
    return user;
  }

  static Answer Token(const std::string& body) {
    return rest().Call("POST", "/v1/tokenAuth", "", body);
  }

  static inline SmtpServer* smtp_ = nullptr;
  static inline email::Mailer* mailer_ = nullptr;
  static inline testing::UserServiceFixture* fixture_ = nullptr;
  static inline RestServer* server_ = nullptr;
};

// Walks the password grant through success and its refusals. An unconfirmed account is told so
// only after the right password; with a wrong one it gets the plain Login failed, so the pending
// state is not shown to someone who lacks the password.
TEST_F(SigninTest, PasswordGrantAnswers) {
  const model::User confirmed = PutUser("pw-ok", "right-pass", true);
  const model::User unconfirmed = PutUser("pw-unconfirmed", "right-pass", false);
  const model::User oauth_only = PutUser("pw-none", "", true);
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
    std::string description;
  };
  auto grant = [](const model::User& user, const std::string& password) {
    return nlohmann::json{{"username", user.username}, {"password", password}}.dump();
  };
  // An unknown user and a wrong password share the description and differ in the error code. A
  // body that is not an object of strings fails decoding, while a well-formed one that lacks
  // members gets a description of its own.
  const std::vector<Case> cases = {
      {"confirmed, right password", grant(confirmed, "right-pass"), 200, "", ""},
      {"unconfirmed, right password", grant(unconfirmed, "right-pass"), 400,
       "authorization_pending", "This account has not yet confirmed its email address"},
      {"unconfirmed, wrong password", grant(unconfirmed, "wrong"), 400,
       "invalid_client_credentials", "Login failed"},
      {"no stored hash", grant(oauth_only, ""), 400, "invalid_client_credentials", "Login failed"},
      {"unknown user", R"({"username":"nobody-at-all","password":"x"})", 400, "invalid_client_id",
       "Login failed"},
      {"number value", R"({"username":1,"password":"x"})", 400, "invalid_request",
       "Failed decoding OAuth params"},
      {"array", "[]", 400, "invalid_request", "Failed decoding OAuth params"},
      {"text", R"("x")", 400, "invalid_request", "Failed decoding OAuth params"},
      {"empty body", "", 400, "invalid_request", "Failed decoding OAuth params"},
      {"no grant", R"({"username":"a"})", 400, "invalid_request",
       "A grant requires either code and client_id, or username and password"},
      // Both grants' members: the code grant alone decides, the right password is not looked at.
      {"both grants",
       nlohmann::json{{"username", confirmed.username},
                      {"password", "right-pass"},
                      {"code", "c"},
                      {"client_id", "unknown-client"}}
           .dump(),
       400, "invalid_client_credentials", "Login failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Token(c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    if (c.status == 200) {
      EXPECT_TRUE(absl::StartsWith(answer.body, "{\"token\":\"")) << answer.body;
      EXPECT_TRUE(BodyJson(answer).contains("refresh_token"));
    } else {
      // Compared byte for byte: nlohmann::json writes members in key order without spaces, and the
      // route ends the body with a newline.
      EXPECT_EQ(
          answer.body,
          nlohmann::json({{"error", c.error}, {"error_description", c.description}}).dump() + "\n");
    }
  }
}

// The administrator is known by the fixed kAdminUserID, so id is set before Create.
// email_confirmed is not set here, yet the sign-in must answer 200 where another unconfirmed
// account gets 400.
TEST_F(SigninTest, AdministratorSignsInWithAnUnconfirmedAddress) {
  model::User admin;
  admin.id = model::kAdminUserID;
  admin.username = "admin";
  admin.first = "Admin";
  const std::string hash = password::HashPassword("admin-pass").value();
  admin.password.assign(hash.begin(), hash.end());
  ASSERT_TRUE(users().stores().users_dao->Create(admin).ok());
  const Answer answer = Token(R"({"username":"admin","password":"admin-pass"})");
  EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(SigninTest, TokensAreSignedRecordedAndRefreshable) {
  const model::User user = PutUser("tokens", "pass-1", true);
  // The clock is read on both sides of the request, so exp can be bounded without knowing the
  // second of signing: with before 1000 and after 1001, an access token must expire between 1900
  // and 1901.
  const int64_t before = absl::ToUnixSeconds(absl::Now());
  const Answer answer =
      Token(nlohmann::json{{"username", user.username}, {"password", "pass-1"}}.dump());
  const int64_t after = absl::ToUnixSeconds(absl::Now());
  ASSERT_EQ(answer.status, 200) << answer.body;
  const nlohmann::json pair = BodyJson(answer);
  const std::string token = pair["token"];
  const std::string refresh = pair["refresh_token"];

  for (const auto& [text, ttl] : {std::pair{token, 900}, std::pair{refresh, 86400}}) {
    SCOPED_TRACE(ttl);
    std::error_code error;
    // With an error code passed in, decode reports a bad signature there instead of throwing.
    jwt::jwt_object decoded = jwt::decode(text, jwt::params::algorithms({"HS256"}), error,
                                          jwt::params::secret(kSigningKey));
    ASSERT_FALSE(error) << error.message();
    const nlohmann::json claims = decoded.payload().create_json_obj();
    EXPECT_EQ(claims.size(), 2u) << claims.dump();
    EXPECT_EQ(claims["user"], user.id);
    const int64_t exp = claims["exp"];
    EXPECT_GE(exp, before + ttl);
    EXPECT_LE(exp, after + ttl);
    EXPECT_EQ(decoded.header().create_json_obj(),
              nlohmann::json({{"alg", "HS256"}, {"typ", "JWT"}}));
  }
  // Tokens are stored under their digests, with a separate key prefix for each kind. Both kinds
  // carry the same two claims, so the claims alone do not tell an access token from a refresh
  // token.
  const std::string kind_token = "m:token:" + DigestHex(token);
  const std::string kind_refresh = "m:refreshtoken:" + DigestHex(refresh);
  // TTL counts in whole seconds and falls while the test runs, so 10 s of slack are allowed. A
  // missing key gives -2 and fails the lower bound.
  const int64_t token_ttl = users().redis().Do({"TTL", kind_token})->integer();
  const int64_t refresh_ttl = users().redis().Do({"TTL", kind_refresh})->integer();
  EXPECT_GT(token_ttl, 890);
  EXPECT_LE(token_ttl, 900);
  EXPECT_GT(refresh_ttl, 86390);
  EXPECT_LE(refresh_ttl, 86400);

  // The access token passes the gate; the refresh token does not.
  EXPECT_EQ(rest().Call("GET", "/v1/currentUser", "Bearer " + token).status, 302);
  EXPECT_EQ(rest().Call("GET", "/v1/currentUser", "Bearer " + refresh).status, 403);

  const std::string refresh_body = nlohmann::json{{"refresh_token", refresh}}.dump();
  const Answer renewed = rest().Call("POST", "/v1/tokenRefresh", "", refresh_body);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  EXPECT_TRUE(BodyJson(renewed).contains("token"));
  // Nothing is revoked: the old pair still works.
  EXPECT_EQ(rest().Call("GET", "/v1/currentUser", "Bearer " + token).status, 302);
  EXPECT_EQ(rest().Call("POST", "/v1/tokenRefresh", "", refresh_body).status, 200);

  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The access token is properly signed and recorded but of the wrong kind, so it is refused as a
  // grant. A missing member counts as an invalid grant, whereas a number fails decoding and is an
  // invalid request.
  const std::vector<Case> refused = {
      {"access token", nlohmann::json{{"refresh_token", token}}.dump(), "invalid_grant"},
      {"garbage", nlohmann::json{{"refresh_token", std::string(10240, 'g')}}.dump(),
       "invalid_grant"},
      {"absent", "{}", "invalid_grant"},
      {"number", R"({"refresh_token":5})", "invalid_request"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer answer = rest().Call("POST", "/v1/tokenRefresh", "", c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(BodyJson(answer)["error"], c.error) << answer.body;
  }

  // The refresh token itself is still good, having just been accepted twice; only the missing
  // account makes this renewal fail.
  ASSERT_TRUE(users().stores().users_dao->DeleteByID(user.id).ok());
  const Answer gone = rest().Call("POST", "/v1/tokenRefresh", "", refresh_body);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(BodyJson(gone)["error"], "inactive_user");
}

// UseSettings configures gh-client and gl-client; an identifier that matches neither is refused as
// bad client credentials.
TEST_F(SigninTest, CodeGrantWithAnUnknownClientIdFails) {
  const Answer answer = Token(R"({"code":"abc","client_id":"somebody-else"})");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(BodyJson(answer)["error"], "invalid_client_credentials");
}

// Takes one account through its whole start: refused input, sign-up, the mailed link, confirmation
// with enrolment, expired tokens, sign-in and the account reads. Later steps use the account and
// token of earlier ones, so their order matters.
TEST_F(SigninTest, SignUpValidatesStoresAndMailsTheConfirmation) {
  // All missing members are reported in one answer, in a fixed order; a null user counts as an
  // empty one. The absent password is not among the four.
  const Answer empty = rest().Call("POST", "/v1/users", "", R"({"user":{}})");
  ASSERT_EQ(empty.status, 400) << empty.body;
  const nlohmann::json errors = BodyJson(empty)["errors"];
  ASSERT_EQ(errors.size(), 4u) << empty.body;
  EXPECT_EQ(errors[0]["detail"], "An email address is required");
  EXPECT_EQ(errors[1]["detail"], "A username is required");
  EXPECT_EQ(errors[2]["detail"], "A first name is required");
  EXPECT_EQ(errors[3]["detail"], "A last name is required");
  EXPECT_EQ(BodyJson(rest().Call("POST", "/v1/users", "", R"({"user":null})"))["errors"].size(),
            4u);
  for (const char* bad : {R"({"user":"x"})", R"({"user":{"email":5}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(rest().Call("POST", "/v1/users", "", bad).status, 400);
  }

  std::string name = absl::StrCat("signup-", testing::RedisKeyPrefix());
  // Turns each character that is not a letter or digit into a hyphen, so a:b becomes a-b and the
  // name serves both as username and as the local part of the address.
  for (char& c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::string body = nlohmann::json{{"user",
                                           {{"first", "Grace"},
                                            {"last", "Hopper"},
                                            {"email", name + "@example.com"},
                                            {"username", name},
                                            {"password", "long-enough-pass"}}}}
                               .dump();
  // The SMTP server is shared by the suite, so the count taken before the request is the index of
  // the first mail that arrives after it.
  const size_t mails = smtp_->Messages().size();
  const Answer created = rest().Call("POST", "/v1/users", "", body);
  ASSERT_EQ(created.status, 201) << created.body;
  const nlohmann::json user = BodyJson(created)["user"];
  EXPECT_EQ(user["username"], name);
  EXPECT_FALSE(user.contains("emailConfirmed"));
  EXPECT_FALSE(user.contains("password"));
  const std::vector<SmtpServer::Message> messages = smtp_->Messages();
  ASSERT_GT(messages.size(), mails);
  const std::string& data = messages[mails].data;
  const size_t at = data.find("/confirm-email/");
  ASSERT_NE(at, std::string::npos);
  // The token is what lies between this path and the double quote that ends the link:
  // /confirm-email/abc" gives abc.
  const size_t from = at + std::string("/confirm-email/").size();
  const std::string token = data.substr(from, data.find('"', from) - from);

  // The plan the confirmation enrols in.
  model::Service service;
  // Both records carry the well-known identifiers and must be stored before the first click, since
  // the confirmation is expected to create a service instance from them.
  service.id = model::kSystemsManagementServiceID;
  service.name = "Systems Management";
  (void)users().stores().services_dao->Create(service);
  model::Plan plan;
  plan.id = model::kSystemsManagementPlanID;
  plan.service_id = model::kSystemsManagementServiceID;
  plan.name = "free";
  plan.free = true;
  plan.metadata = nlohmann::json::parse(R"({"costs":[{"amount":{"usd":0},"unit":"monthly"}]})");
  (void)users().stores().plans_dao->Create(plan);

  const std::string id = user["id"];
  // The account's identifier is no token.
  EXPECT_EQ(rest().Call("GET", "/v1/confirmEmails/" + id).status, 404);
  // Two clicks at once: both answered, one enrolment.
  std::vector<Answer> answers(2);
  // answers has its final size before the threads start, so the references stay valid; each thread
  // writes only its own element, and the joins come before any read.
  std::vector<std::thread> clicks;
  for (Answer& answer : answers) {
    clicks.emplace_back(
        [&answer, &token] { answer = rest().Call("GET", "/v1/confirmEmails/" + token); });
  }
  for (std::thread& click : clicks) click.join();
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.body, nlohmann::json({{"confirmEmail", {{"id", token}}}}).dump() + "\n");
  }
  EXPECT_TRUE(users().stores().users_dao->FindByID(id)->email_confirmed);
  dao::ServiceInstanceFilter filter;
  filter.user_id = id;
  absl::StatusOr<std::vector<model::ServiceInstance>> instances =
      users().stores().service_instances_dao->FindAllWhere(filter);
  ASSERT_TRUE(instances.ok()) << instances.status();
  ASSERT_EQ(instances->size(), 1u);
  EXPECT_EQ((*instances)[0].created_by_user_id, id);
  // Later clicks change nothing.
  EXPECT_EQ(rest().Call("GET", "/v1/confirmEmails/" + token).status, 200);
  EXPECT_EQ(users().stores().service_instances_dao->FindAllWhere(filter)->size(), 1u);

  // An expired token names nobody.
  ASSERT_TRUE(users()
                  .stores()
                  .email_confirmation_tokens_dao->Create("short-lived", id, absl::Seconds(1))
                  .ok());
  // Cuts the entry's life to 1 ms through its Redis key instead of waiting out the full second;
  // the 20 ms sleep then outlasts it. Were the key wrong, the token would still be live and the
  // 404 check would fail.
  users()
      .redis()
      .Do({"PEXPIRE", "m:emailconfirmtoken:" + DigestHex("short-lived"), "1"})
      .IgnoreError();
  absl::SleepFor(absl::Milliseconds(20));
  EXPECT_EQ(rest().Call("GET", "/v1/confirmEmails/short-lived").status, 404);
  EXPECT_EQ(rest().Call("GET", "/v1/confirmEmails/c0000000000000000000").status, 404);

  // Signed in now, the account reads itself.
  const Answer signin =
      Token(nlohmann::json{{"username", name}, {"password", "long-enough-pass"}}.dump());
  ASSERT_EQ(signin.status, 200) << signin.body;
  const std::string bearer = "Bearer " + std::string(BodyJson(signin)["token"]);
  // Three ways to read oneself: /v1/users/me answers 200 and names the account's own path in
  // Location, that path answers without Location, and /v1/currentUser only redirects there with an
  // empty body.
  const Answer me = rest().Call("GET", "/v1/users/me", bearer);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.Header("location"), "/v1/users/" + id);
  const Answer own = rest().Call("GET", "/v1/users/" + id, bearer);
  EXPECT_EQ(own.status, 200);
  EXPECT_FALSE(own.Has("location"));
  const Answer current = rest().Call("GET", "/v1/currentUser", bearer);
  EXPECT_EQ(current.status, 302);
  EXPECT_EQ(current.Header("location"), "/v1/users/" + id);
  EXPECT_EQ(current.body, "");
  EXPECT_EQ(rest().Call("GET", "/v1/currentUser").status, 403);
  EXPECT_EQ(rest().Call("GET", "/v1/users/me").status, 403);

  // Other accounts: an unconfirmed one is not there, one sharing no team may not be read.
  const model::User pending = PutUser("pending", "pass", false);
  const Answer unconfirmed = rest().Call("GET", "/v1/users/" + pending.id, bearer);
  EXPECT_EQ(unconfirmed.status, 404);
  EXPECT_TRUE(absl::StrContains(unconfirmed.body, "No such account")) << unconfirmed.body;
  const model::User stranger = PutUser("stranger", "pass", true);
  EXPECT_EQ(rest().Call("GET", "/v1/users/" + stranger.id, bearer).status, 403);
}

// Needs a fixture without the suite's mailer, so it builds its own and stands outside SigninTest.
// It calls UseSettings itself, since it may run alone.
TEST(SignUpWithoutMailerTest, IsRefusedAndNothingStored) {
  UseSettings("https://console.test");
  testing::UserServiceFixture fixture;
  RestServer server(fixture);
  const std::string name = "nomail-user";
  const Answer answer = server.Call("POST", "/v1/users", "",
                                    nlohmann::json{{"user",
                                                    {{"first", "No"},
                                                     {"last", "Mail"},
                                                     {"email", "nomail@example.com"},
                                                     {"username", name},
                                                     {"password", "long-enough-pass"}}}}
                                        .dump());
  EXPECT_EQ(answer.status, 503);
  EXPECT_TRUE(absl::StrContains(answer.body,
                                "System is not configured to accept new account registrations"))
      << answer.body;
  // A 503 sent after the account was written would pass the checks above; this lookup catches
  // that.
  EXPECT_TRUE(dao::IsErrNotFound(fixture.stores().users_dao->FindByUsername(name).status()));
}

// Opening the link is enough: the requests carry no authorization, and the invite is matched to an
// account by its recipient address. Covers a confirmed recipient first, then one without an
// account, who is sent to register.
TEST_F(SigninTest, AcceptingAnInviteJoinsTheTeamOnce) {
  testing::UserServiceFixture::NewUserResult owner = users().NewUser("inviter");
  const model::User recipient = PutUser("invitee", "pass", true);
  const std::string team = users().NewTeam(owner.id);
  model::Invite invite;
  invite.recipient_email = recipient.email;
  invite.team_id = team;
  invite.type = "JoinATeam";
  invite.created_by_user_id = owner.id;
  ASSERT_TRUE(users().stores().invites_dao->Create(invite).ok());

  const Answer accepted = rest().Call("GET", "/v1/acceptInvites/" + invite.id);
  ASSERT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(accepted.body, nlohmann::json({{"acceptInvite", {{"id", invite.id}}}}).dump() + "\n");
  const model::Team joined = users().stores().teams_dao->FindByID(team).value();
  // Counts entries rather than testing for presence, so a doubled member would fail.
  EXPECT_EQ(std::count(joined.member_user_ids.begin(), joined.member_user_ids.end(), recipient.id),
            1);
  // Deletion only marks the record: the store still finds it with deleted_at set, but the route
  // answers 404 from now on.
  EXPECT_TRUE(users().stores().invites_dao->FindByID(invite.id)->deleted_at.has_value());
  EXPECT_EQ(rest().Call("GET", "/v1/acceptInvites/" + invite.id).status, 404);
  EXPECT_EQ(rest().Call("GET", "/v1/acceptInvites/c0000000000000000000").status, 404);

  // No confirmed account yet: off to the registration page, the console's own query kept.
  struct Case {
    std::string console;
    std::string prefix;
  };
  // The empty console address gives a relative location. An empty prefix beside a non-empty
  // console marks the third case, whose expected location is written out below.
  for (const Case& c : std::vector<Case>{{"https://console.test", "https://console.test"},
                                         {"", ""},
                                         {"https://console.test/app?z=1&a=b%20c", ""}}) {
    SCOPED_TRACE(c.console);
    // The address is changed while the server runs, so the route must read it anew for each
    // request.
    setenv("CONSOLE_URL", c.console.c_str(), 1);
    model::Invite pending;
    pending.recipient_email = absl::StrCat("nobody-", testing::RedisKeyPrefix(), "@example.com");
    pending.team_id = team;
    pending.type = "JoinATeam";
    pending.created_by_user_id = owner.id;
    ASSERT_TRUE(users().stores().invites_dao->Create(pending).ok());
    const Answer redirect = rest().Call("GET", "/v1/acceptInvites/" + pending.id);
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.body, "");
    // The console's path and query survive: /app gains /register, and the query is rebuilt with
    // its keys sorted, so z=1&a=b%20c plus the invite becomes a=b+c, then invite, then z=1, the
    // space now written as a plus.
    const std::string expected =
        c.prefix.empty() && !c.console.empty()
            ? absl::StrCat("https://console.test/app/register?a=b+c&invite=", pending.id, "&z=1")
            : absl::StrCat(c.prefix, "/register?invite=", pending.id);
    EXPECT_EQ(redirect.Header("location"), expected);
  }
  // The environment belongs to the whole process, so the suite's value is put back for the tests
  // that follow.
  setenv("CONSOLE_URL", "https://console.test", 1);
}

// Three invites to one confirmed user: to a team that already has the user, to no team, and from
// someone who does not own the team. The first two are accepted, the last leaves team and invite
// as they were.
TEST_F(SigninTest, AcceptanceKeepsOneMembershipAndNeedsTheOwnersAuthority) {
  testing::UserServiceFixture::NewUserResult owner = users().NewUser("owner");
  const model::User member = PutUser("member", "pass", true);
  const std::string team = users().NewTeam(owner.id, {member.id});
  auto invite_to = [&](const std::string& team_id, const std::string& creator) {
    model::Invite invite;
    invite.recipient_email = member.email;
    invite.team_id = team_id;
    invite.type = "JoinATeam";
    invite.created_by_user_id = creator;
    EXPECT_TRUE(users().stores().invites_dao->Create(invite).ok());
    return invite.id;
  };
  auto members = [&] {
    const model::Team stored = users().stores().teams_dao->FindByID(team).value();
    return std::count(stored.member_user_ids.begin(), stored.member_user_ids.end(), member.id);
  };

  // Already a member: no second entry.
  EXPECT_EQ(rest().Call("GET", "/v1/acceptInvites/" + invite_to(team, owner.id)).status, 200);
  EXPECT_EQ(members(), 1);

  // Without a team the invite is only deleted.
  const std::string teamless = invite_to("", owner.id);
  EXPECT_EQ(rest().Call("GET", "/v1/acceptInvites/" + teamless).status, 200);
  EXPECT_TRUE(users().stores().invites_dao->FindByID(teamless)->deleted_at.has_value());

  // An invite whose creator does not own the team changes nothing.
  testing::UserServiceFixture::NewUserResult other = users().NewUser("not-owner");
  // The team exists and the recipient is confirmed; only the creator lacks ownership, so that is
  // what the refusal below rests on.
  const std::string foreign = invite_to(team, other.id);
  const model::Team before = users().stores().teams_dao->FindByID(team).value();
  const Answer refused = rest().Call("GET", "/v1/acceptInvites/" + foreign);
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(users().stores().teams_dao->FindByID(team)->member_user_ids, before.member_user_ids);
  EXPECT_FALSE(users().stores().invites_dao->FindByID(foreign)->deleted_at.has_value());
}

// The failures real servers give only when made to: a store write that fails, a token store
// that is down, a body over the limit.
TEST_F(SigninTest, FailingStoresAnswerServerErrorsAndKeepTheAccountConfirmable) {
  // A Redis process of the test's own, since stopping the shared one would break the other tests.
  // It is declared first and so destroyed last, after the token store and the server that use its
  // client.
  OwnRedis own_redis;
  const std::unique_ptr<redis::RedisTokensDAO> down_tokens =
      redis::NewTokensDAO(own_redis.client());
  // This wrapper can be told to fail a named call and also counts calls; the test uses both.
  testing::CountingUsersDAO& counted_users = *users().counting().users;
  // Only the endpoint gets these two stores: its gate and the fixture keep the working ones, so
  // checks through users().stores() still see the real state.
  RestServer failing(
      users(), RestServerOverrides{.users_dao = &counted_users, .tokens_dao = down_tokens.get()});

  // A confirmation whose write fails: 500, the account stays unconfirmed and the same link
  // confirms it on the next click.
  const model::User pending = PutUser("confirm-fails", "pass-9", false);
  const std::string token = absl::StrCat("confirm-token-", testing::RedisKeyPrefix());
  ASSERT_TRUE(users()
                  .stores()
                  .email_confirmation_tokens_dao->Create(token, pending.id, absl::Minutes(5))
                  .ok());
  // One failure only, so the same link works on the second request: a failed write must not use
  // the token up.
  counted_users.FailCall("SetEmailConfirmed", 1);
  const Answer failed = failing.Call("GET", "/v1/confirmEmails/" + token);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_TRUE(absl::StrContains(failed.body, "errors")) << failed.body;
  EXPECT_FALSE(users().stores().users_dao->FindByID(pending.id)->email_confirmed);
  const Answer confirmed = failing.Call("GET", "/v1/confirmEmails/" + token);
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_TRUE(users().stores().users_dao->FindByID(pending.id)->email_confirmed);

  // The token store down: the password matched, but no pair can be recorded.
  std::unique_ptr<log::CapturedLog> captured = users().CaptureLog();
  // Stopped only now, and just the token store is down: the user can still be read and the
  // password still matches, so the failure falls on storing the new pair.
  own_redis.Stop();
  const Answer unrecorded =
      failing.Call("POST", "/v1/tokenAuth", "",
                   nlohmann::json{{"username", pending.username}, {"password", "pass-9"}}.dump());
  EXPECT_EQ(unrecorded.status, 500) << unrecorded.body;
  EXPECT_EQ(BodyJson(unrecorded),
            nlohmann::json({{"error", "server_error"},
                            {"error_description", "An internal error has occurred"}}));
  EXPECT_TRUE(captured->Contains("msg=\"Failed storing tokens\"")) << captured->Lines().size();

  // A body one byte over the limit is refused before anything is decoded or looked up.
  counted_users.ResetCounts();
  // The JSON around the password takes 30 characters, 28 before it and 2 after, so 4194275 letters
  // p make 4194305 bytes: 4 MiB and one more.
  const std::string padded =
      R"({"username":"x","password":")" + std::string(4 * 1024 * 1024 + 1 - 30, 'p') + R"("})";
  ASSERT_EQ(padded.size(), 4u * 1024 * 1024 + 1);
  const Answer large = failing.Call("POST", "/v1/tokenAuth", "", padded);
  EXPECT_EQ(large.status, 413) << large.body.substr(0, 200);
  EXPECT_EQ(counted_users.Total(), 0);
}

// An unconfirmed account does not hold its username: a new sign-up takes its place under a new
// identifier. Once confirmed it does, and a further attempt must change nothing.
TEST_F(SigninTest, RepeatedSignUpReplacesOnlyAnUnconfirmedAccount) {
  std::string name = absl::StrCat("again-", testing::RedisKeyPrefix());
  for (char& c : name) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  // Only the address varies between calls, so the username is what collides.
  const auto sign_up = [&name](const std::string& email) {
    return rest().Call("POST", "/v1/users", "",
                       nlohmann::json{{"user",
                                       {{"first", "Re"},
                                        {"last", "Peat"},
                                        {"email", email},
                                        {"username", name},
                                        {"password", "long-enough-pass"}}}}
                           .dump());
  };
  const Answer first = sign_up(name + "@example.com");
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string first_id = BodyJson(first)["user"]["id"];
  const Answer second = sign_up(name + "-2@example.com");
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string second_id = BodyJson(second)["user"]["id"];
  EXPECT_NE(second_id, first_id);
  // Both lookups are needed: the old identifier must be gone, and the username must lead to the
  // new account.
  EXPECT_TRUE(dao::IsErrNotFound(users().stores().users_dao->FindByID(first_id).status()));
  EXPECT_EQ(users().stores().users_dao->FindByUsername(name)->id, second_id);

  ASSERT_TRUE(users().stores().users_dao->SetEmailConfirmed(second_id).ok());
  const Answer third = sign_up(name + "-3@example.com");
  EXPECT_EQ(third.status, 500) << third.body;
  EXPECT_EQ(users().stores().users_dao->FindByUsername(name)->id, second_id);
  EXPECT_TRUE(users().stores().users_dao->FindByID(second_id)->email_confirmed);
}

}  // namespace
}  // namespace vornal::resttest
