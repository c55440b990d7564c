// The authorization-code grant of POST /v1/tokenAuth against loopback fakes of GitHub and
// GitLab: GitHub through the endpoint in process (GitHub's addresses are no setting), over the
// real user service, stores, MongoDB development server and redis-server; GitLab also on the
// vornal-api binary through `gitlab-base-url`. Driven by curl.

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/settings/option_spec.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/dao/linked_account_filter.h"
#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/linked_account.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/oauth_fakes.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest::codegrant {

using testing::FakeProviderUser;

// These values appear on both sides of each exchange: RegisterSettings puts them in the
// environment the endpoint reads, and the fixtures hand the same ones to the fakes. The two must
// agree, or sign-ins meant to succeed are refused. The two secrets are also searched for in the
// log by the tests at the end of each suite.
constexpr char kGitHubClient[] = "gh-client";
constexpr char kGitHubSecret[] = "gh-secret-5d1f0c9a77e2";
constexpr char kGitHubRedirect[] = "https://console.test/oauth/github/callback";
constexpr char kGitLabClient[] = "gl-client";
constexpr char kGitLabSecret[] = "gl-secret-83be6a0d41c5";
constexpr char kGitLabRedirect[] = "https://console.test/oauth/gitlab/callback";

// Safe to run more than once in a process: the presence of "email-domain" stands for the whole
// option list, so the options are added to the global registry a single time even though the
// GitLab fixture calls this before each test.
void RegisterSettings() {
  settings::Registry& registry = settings::Global();
  const std::vector<std::string> keys = registry.Keys();
  if (std::find(keys.begin(), keys.end(), "email-domain") == keys.end()) {
    for (const settings::OptionSpec& def : settings::AllOptions()) registry.Add(def);
  }
  // The signing key has to be the one SignedInUser verifies with, otherwise good answers would
  // read as having no user. The last argument of 1 makes setenv overwrite, so a value left behind
  // by an earlier test is put right.
  setenv("TOKEN_SIGNING_KEY", kSigningKey, 1);
  setenv("GITHUB_CLIENT_ID", kGitHubClient, 1);
  setenv("GITHUB_CLIENT_SECRET", kGitHubSecret, 1);
  setenv("GITHUB_REDIRECT_URI", kGitHubRedirect, 1);
  setenv("GITLAB_CLIENT_ID", kGitLabClient, 1);
  setenv("GITLAB_CLIENT_SECRET", kGitLabSecret, 1);
  setenv("GITLAB_REDIRECT_URI", kGitLabRedirect, 1);
}

// With exceptions off, a body that is not JSON becomes a discarded value instead of a throw.
// contains() is false on it, which lets SignedInUser return "" for such an answer, and comparing
// it with an expected object fails as an ordinary check.
nlohmann::json JsonOf(const Answer& answer) {
  return nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
}

std::string TokenBody(const std::string& code, const std::string& client_id) {
  return nlohmann::json{{"code", code}, {"client_id", client_id}}.dump();
}

// The user an answer's access token names, or "" for an answer without tokens.
std::string SignedInUser(const Answer& answer) {
  // The token is verified with kSigningKey, not merely decoded, so one signed with another key
  // also gives "". Because failure reads as "", a check that the user differs from some account
  // proves little unless it is paired with a check on the status or on a non-empty id.
  const nlohmann::json body = JsonOf(answer);
  if (answer.status != 200 || !body.contains("token")) return "";
  absl::StatusOr<model::Token> claims =
      model::ParseTokenString(body["token"].get<std::string>(), kSigningKey);
  return claims.ok() ? claims->user_id : "";
}

// A fresh person at a provider, with a verified primary address unless told otherwise.
FakeProviderUser Person(const std::string& tag, bool verified = true) {
  static int counter = 0;
  ++counter;
  FakeProviderUser user;
  user.id = 700000 + counter;
  user.login = absl::StrCat(tag, "-", counter);
  user.name = "Grace Brewster Hopper";
  user.email = absl::StrCat(tag, "-", counter, "@provider.test");
  // The primary address must stay at index 0, since the table rows change emails[0] when they mean
  // the primary one. The second address is verified even when the primary is not, so a sign-in
  // that accepted any verified address, rather than the primary's own state, would fail the
  // unverified rows.
  user.emails = {{.email = *user.email, .primary = true, .verified = verified},
                 {.email = absl::StrCat("other-", counter, "@provider.test"),
                  .primary = false,
                  .verified = true}};
  // GitLab expresses verification as a confirmation time on the profile, while GitHub marks each
  // address in its list. Both are filled from the same flag so one helper serves both fakes.
  user.confirmed_at = verified ? std::optional<std::string>("2024-05-01T10:00:00.000Z")
                               : std::optional<std::string>();
  return user;
}

// The id is held as JSON so that a row can make it null or text. Dumping a number gives bare
// digits, for example 700001, which is the form expected after "GitHub:" or "GitLab:" in a link's
// mark. A textual id would come out with its quotes.
std::string ProviderID(const FakeProviderUser& user) { return user.id.dump(); }

// Everything here is static and lives for the whole suite, so users, links and recorded requests
// pile up from test to test. Tests therefore use fresh people, compare request counts with an
// earlier count, or look only at the newest requests. The server runs in this process, which is
// why a setenv in a test reaches the endpoint's next request.
class GitHubCodeGrantTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterSettings();
    // The order follows the dependencies: the wrapper needs the fixture's DAO, and the server
    // needs the wrapper and the fake's addresses.
    github_ = new testing::FakeGitHub(kGitHubClient, kGitHubSecret, kGitHubRedirect);
    fixture_ = new testing::UserServiceFixture();
    // Only the server goes through this wrapper. stores() still leads to the DAO beneath it, so a
    // failure planned with FailCall hits the endpoint and not the test's own reads.
    links_ = new testing::CountingLinkedAccountsDAO(*fixture_->stores().linked_accounts_dao);
    server_ = new RestServer(*fixture_, RestServerOverrides{.linked_accounts_dao = links_,
                                                            .github_web_url = github_->WebUrl(),
                                                            .github_api_url = github_->ApiUrl()});
  }
  static void TearDownTestSuite() {
    // Deleted in the reverse order of creation, so the server is gone before the DAO, stores and
    // fake it was given.
    delete server_;
    delete links_;
    delete fixture_;
    delete github_;
  }

  static app::Stores& stores() { return fixture_->stores(); }

  // Signs in at the fake as `person` with a fresh code.
  static Answer SignIn(const FakeProviderUser& person) {
    // Each call registers a new code, the first being "gh-code-1-e1a9", before posting it, because
    // the fake has to know the code when the endpoint exchanges it. Several rows sign in twice,
    // and last_code_ then holds the later code. The empty argument is the Authorization value:
    // this request carries no bearer.
    static int codes = 0;
    const std::string code = absl::StrCat("gh-code-", ++codes, "-e1a9");
    github_->AddCode(code, person);
    last_code_ = code;
    return server_->Call("POST", "/v1/tokenAuth", "", TokenBody(code, kGitHubClient));
  }

  // Reads the store directly, so the result includes the sign_in mark that the REST routes do not
  // show. A store error stops at value() instead of passing for a user without links.
  static std::vector<model::LinkedAccount> LinksOf(const std::string& user_id) {
    dao::LinkedAccountFilter filter;
    filter.user_id = user_id;
    return stores().linked_accounts_dao->FindAllWhere(filter, {}).value();
  }

  // A confirmed account of our own, with a password.
  static model::User PutUser(const std::string& email, bool confirmed) {
    // Despite the word "confirmed" above, the flag decides: false makes the unconfirmed accounts
    // that the replacement and refusal rows need. The counter keeps user names distinct between
    // rows.
    static int counter = 0;
    model::User user;
    user.username = absl::StrCat("local-", ++counter, "-", testing::RedisKeyPrefix());
    user.email = email;
    user.first = "Local";
    user.last = "Person";
    user.email_confirmed = confirmed;
    // Only a non-empty password matters here, as nobody signs in with it. The rows use it to tell
    // an account that was kept, which still has it, from one made by the grant, which has none.
    user.password = {'$', '2', 'b', '$'};
    EXPECT_TRUE(stores().users_dao->Create(user).ok());
    return user;
  }

  static inline testing::FakeGitHub* github_ = nullptr;
  static inline testing::UserServiceFixture* fixture_ = nullptr;
  static inline testing::CountingLinkedAccountsDAO* links_ = nullptr;
  static inline RestServer* server_ = nullptr;
  static inline std::string last_code_;
};

// Follows one sign-in from end to end: the stored user, its link, the requests the fake received,
// and finally what the public routes reveal about the link.
TEST_F(GitHubCodeGrantTest, NewVerifiedIdentityMakesAConfirmedUserWithAMarkedLink) {
  const FakeProviderUser person = Person("newgh");
  const Answer answer = SignIn(person);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string user_id = SignedInUser(answer);
  const model::User user = stores().users_dao->FindByID(user_id).value();
  EXPECT_EQ(user.username, person.login);
  EXPECT_EQ(user.email, *person.email);
  EXPECT_TRUE(user.email_confirmed);
  // The provider sends a single display name. It is split at the first blank, so "Grace Brewster
  // Hopper" becomes "Grace" and "Brewster Hopper".
  EXPECT_EQ(user.first, "Grace");
  EXPECT_EQ(user.last, "Brewster Hopper");
  EXPECT_TRUE(user.password.empty());
  const std::vector<model::LinkedAccount> links = LinksOf(user_id);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].identity_provider, "GitHub");
  EXPECT_EQ(links[0].created_by_user_id, user_id);
  EXPECT_EQ(links[0].sign_in, "GitHub:" + ProviderID(person));
  EXPECT_EQ(links[0].identity.user_id, ProviderID(person));
  EXPECT_EQ(links[0].identity.preferred_username, person.login);
  EXPECT_EQ(links[0].identity.user_name, "Grace Brewster Hopper");
  EXPECT_TRUE(links[0].identity.email_verified);

  // The fakes saw what GitHub's APIs expect.
  const std::vector<httpclient::ReceivedRequest> web = github_->WebRequests();
  ASSERT_FALSE(web.empty());
  // The fake serves the whole suite and may already hold requests from other tests, so only the
  // last one is taken as this sign-in's exchange.
  const httpclient::ReceivedRequest& exchange = web.back();
  EXPECT_EQ(exchange.method, "POST");
  EXPECT_EQ(exchange.path, "/login/oauth/access_token");
  EXPECT_EQ(testing::FormOf(exchange),
            (std::map<std::string, std::string>{{"client_id", kGitHubClient},
                                                {"client_secret", kGitHubSecret},
                                                {"code", last_code_},
                                                {"redirect_uri", kGitHubRedirect}}));
  ASSERT_NE(exchange.FindHeader("Accept"), nullptr);
  EXPECT_EQ(*exchange.FindHeader("Accept"), "application/json");
  const std::vector<httpclient::ReceivedRequest> api = github_->ApiRequests();
  // Besides requiring both profile requests, this protects the loop below: size() is unsigned, and
  // with fewer than two entries size() - 2 would wrap to a huge index. With exactly two, the loop
  // visits 0 and 1.
  ASSERT_GE(api.size(), 2u);
  const std::vector<std::string> tokens = github_->IssuedTokens();
  for (size_t i = api.size() - 2; i < api.size(); ++i) {
    SCOPED_TRACE(api[i].path);
    EXPECT_EQ(api[i].method, "GET");
    ASSERT_NE(api[i].FindHeader("Authorization"), nullptr);
    const std::string bearer = *api[i].FindHeader("Authorization");
    ASSERT_TRUE(absl::StartsWith(bearer, "Bearer "));
    // "Bearer " is 7 characters long, so substr(7) leaves the bare token. It must be one the fake
    // issued, which shows that the token from the exchange is what the API calls carry.
    EXPECT_NE(std::find(tokens.begin(), tokens.end(), bearer.substr(7)), tokens.end());
  }
  EXPECT_EQ(api[api.size() - 2].path, "/user");
  EXPECT_EQ(api.back().path, "/user/emails");

  // The mark is the store's alone: no answer of the linked-account routes shows it.
  const std::string bearer = "Bearer " + JsonOf(answer)["token"].get<std::string>();
  for (const std::string& path :
       {std::string("/v1/linkedAccounts"), std::string("/v1/linkedAccounts/") + links[0].id}) {
    SCOPED_TRACE(path);
    const Answer read = server_->Call("GET", path, bearer);
    EXPECT_EQ(read.status, 200) << read.body;
    // Both the field name and the value are searched for, so a mark returned under another name
    // would be caught too. The provider name itself does not trip the second check, since in JSON
    // a quote follows "GitHub" and not a colon.
    EXPECT_FALSE(absl::StrContains(read.body, "signIn")) << read.body;
    EXPECT_FALSE(absl::StrContains(read.body, "GitHub:")) << read.body;
  }
}

// Each row: the state made before, the identity the provider reports, and what must hold after.
TEST_F(GitHubCodeGrantTest, SignInTable) {
  // Carries ids from a row's preparation to its checks. Both are optional: rows that start from an
  // empty state return it as it is.
  struct Before {
    std::string user_id = "";  // an account the row made, if any
    std::string link_id = "";  // a link the row made, if any
  };
  struct Case {
    // The loop at the end gives each row a new person, lets `before` change that person and the
    // stores, signs in once, and passes everything to `after`. `before` takes the person by
    // reference because its edits are what the fake will report.
    std::string name;
    // Makes the stored state and the identity the provider will report.
    std::function<Before(FakeProviderUser&)> before;
    int status;
    // Checks the answer and the stored state.
    std::function<void(const Answer&, const FakeProviderUser&, const Before&)> after;
  };
  // The refusal rows compare the whole body, so a refusal must not tell the caller why, for
  // instance that the address belongs to an existing account.
  const auto refused = [](const Answer& answer) {
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(JsonOf(answer), nlohmann::json({{"error", "invalid_client_credentials"},
                                              {"error_description", "Login failed"}}));
  };
  const std::vector<Case> cases = {
      {"same provider id with a changed address signs in the same user",
       [](FakeProviderUser& person) {
         const Answer first = SignIn(person);
         EXPECT_EQ(first.status, 200) << first.body;
         // Address and login both change while the id stays, so the id is the only thing left that
         // can lead back to the first user. The address is changed on the profile and in the list
         // to keep the two consistent.
         person.email = "changed-" + *person.email;
         person.emails[0].email = *person.email;
         person.login += "-renamed";
         return Before{.user_id = SignedInUser(first)};
       },
       200,
       [](const Answer& answer, const FakeProviderUser& person, const Before& before) {
         EXPECT_EQ(SignedInUser(answer), before.user_id);
         const std::vector<model::LinkedAccount> links = LinksOf(before.user_id);
         ASSERT_EQ(links.size(), 1u);
         // The link's copy of the identity is refreshed from the latest sign-in, whereas the user
         // record is left alone.
         EXPECT_EQ(links[0].identity.email, *person.email);
         EXPECT_EQ(links[0].identity.preferred_username, person.login);
         // The account keeps its own address and name; nobody new was made.
         EXPECT_NE(stores().users_dao->FindByID(before.user_id)->email, *person.email);
         EXPECT_TRUE(dao::IsErrNotFound(stores().users_dao->FindByEmail(*person.email).status()));
         EXPECT_TRUE(dao::IsErrNotFound(stores().users_dao->FindByUsername(person.login).status()));
       }},
      {"a link its user made over gRPC naming the provider id reaches nobody",
       [](FakeProviderUser& person) {
         // The link names the person's real provider id and address, but it was made by its user
         // and not by a sign-in, so it carries no mark. Matching on identity.user_id instead of
         // the mark would sign the person in as this user.
         const testing::UserServiceFixture::NewUserResult u = fixture_->NewUser("claimer");
         user::v1::CreateLinkedAccountRequest request;
         user::v1::LinkedAccount& link = *request.mutable_linked_account();
         link.set_identity_provider("GitHub");
         link.set_user_id(u.id);
         link.mutable_identity()->set_user_id(ProviderID(person));
         link.mutable_identity()->set_email(*person.email);
         user::v1::CreateLinkedAccountResponse response;
         const ::grpc::Status created = fixture_->stub().CreateLinkedAccount(
             fixture_->ClientContextFor(u.key).get(), request, &response);
         EXPECT_TRUE(created.ok()) << created.error_message();
         return Before{.user_id = u.id, .link_id = response.linked_account().id()};
       },
       200,
       [](const Answer& answer, const FakeProviderUser&, const Before& before) {
         EXPECT_NE(SignedInUser(answer), before.user_id);
         // Needed beside the check above, which a failed sign-in returning "" would also pass.
         EXPECT_NE(SignedInUser(answer), "");
         EXPECT_EQ(stores().linked_accounts_dao->FindByID(before.link_id)->sign_in, "");
       }},
      {"a marked link edited to another provider id matches only the original id",
       [](FakeProviderUser& person) {
         const Answer first = SignIn(person);
         EXPECT_EQ(first.status, 200) << first.body;
         const std::string user_id = SignedInUser(first);
         const model::LinkedAccount link = LinksOf(user_id).at(0);
         const std::string bearer = "Bearer " + JsonOf(first)["token"].get<std::string>();
         // Adding 500000 keeps this id clear of those Person hands out: 700012 becomes 1200012,
         // which the counter would reach only after half a million people.
         const std::string other_id = absl::StrCat(person.id.get<int64_t>() + 500000);
         // The owner rewrites the link's provider id through the ordinary route with their own
         // token. The edit succeeds, but the mark still holds the original id, and the mark is
         // what sign-in matches.
         const Answer edited = server_->Call(
             "PUT", "/v1/linkedAccounts/" + link.id, bearer,
             nlohmann::json(
                 {{"linkedAccount",
                   {{"idp", "GitHub"},
                    {"user", user_id},
                    {"identity", {{"userId", other_id}, {"email", "q@provider.test"}}}}}})
                 .dump());
         EXPECT_EQ(edited.status, 200) << edited.body;
         // A sign-in as the edited-in id does not reach the account.
         FakeProviderUser q = Person("asq");
         // The person gets the edited-in id as a number, since a textual id is refused. Their
         // address is a fresh one, so no match by address can blur the result.
         q.id = std::stoll(other_id);
         const Answer as_q = SignIn(q);
         EXPECT_EQ(as_q.status, 200) << as_q.body;
         EXPECT_NE(SignedInUser(as_q), user_id);
         // The original id, now with another address, still does.
         person.email = "moved-" + *person.email;
         person.emails[0].email = *person.email;
         return Before{.user_id = user_id, .link_id = link.id};
       },
       200,
       [](const Answer& answer, const FakeProviderUser& person, const Before& before) {
         EXPECT_EQ(SignedInUser(answer), before.user_id);
         // The mark still names the original id after both the edit and another sign-in.
         EXPECT_EQ(stores().linked_accounts_dao->FindByID(before.link_id)->sign_in,
                   "GitHub:" + ProviderID(person));
       }},
      {"verified address of a confirmed account without a link adds the link to it",
       [](FakeProviderUser& person) { return Before{.user_id = PutUser(*person.email, true).id}; },
       200,
       [](const Answer& answer, const FakeProviderUser& person, const Before& before) {
         EXPECT_EQ(SignedInUser(answer), before.user_id);
         const model::User user = stores().users_dao->FindByID(before.user_id).value();
         // "Local" rather than "Grace" shows that the account's own name was not overwritten by
         // the provider's, and its password survives as well. Only a link is added.
         EXPECT_EQ(user.first, "Local");
         EXPECT_FALSE(user.password.empty());
         const std::vector<model::LinkedAccount> links = LinksOf(before.user_id);
         ASSERT_EQ(links.size(), 1u);
         EXPECT_EQ(links[0].sign_in, "GitHub:" + ProviderID(person));
       }},
      {"verified address of an unconfirmed account replaces it",
       [](FakeProviderUser& person) { return Before{.user_id = PutUser(*person.email, false).id}; },
       200,
       [](const Answer& answer, const FakeProviderUser& person, const Before& before) {
         // The old id is gone and a new user holds the address. The new user has no password, so
         // one set before the address was proven no longer opens the account.
         const std::string now = SignedInUser(answer);
         EXPECT_NE(now, before.user_id);
         EXPECT_TRUE(dao::IsErrNotFound(stores().users_dao->FindByID(before.user_id).status()));
         const model::User user = stores().users_dao->FindByID(now).value();
         EXPECT_EQ(user.email, *person.email);
         EXPECT_TRUE(user.email_confirmed);
         EXPECT_TRUE(user.password.empty());
       }},
      {"unverified address of a confirmed account is refused",
       [](FakeProviderUser& person) {
         // Only the primary address is cleared; the person's other address is still verified and
         // must not count in its place.
         person.emails[0].verified = false;
         return Before{.user_id = PutUser(*person.email, true).id};
       },
       400,
       [refused](const Answer& answer, const FakeProviderUser&, const Before& before) {
         refused(answer);
         EXPECT_TRUE(LinksOf(before.user_id).empty());
       }},
      {"unverified address of an unconfirmed account is refused and the account stays",
       [](FakeProviderUser& person) {
         person.emails[0].verified = false;
         return Before{.user_id = PutUser(*person.email, false).id};
       },
       400,
       [refused](const Answer& answer, const FakeProviderUser&, const Before& before) {
         refused(answer);
         // Contrast with the verified case above: without proof of the address, the existing
         // account must not be replaced.
         EXPECT_TRUE(stores().users_dao->FindByID(before.user_id).ok());
         EXPECT_TRUE(LinksOf(before.user_id).empty());
       }},
      {"unverified new address makes an unconfirmed user",
       [](FakeProviderUser& person) {
         // No account holds this address, so there is nothing to protect and the sign-in goes
         // ahead. The user is merely stored as unconfirmed, and the link is marked as usual.
         person.emails[0].verified = false;
         return Before{};
       },
       200,
       [](const Answer& answer, const FakeProviderUser& person, const Before&) {
         const model::User user = stores().users_dao->FindByID(SignedInUser(answer)).value();
         EXPECT_EQ(user.email, *person.email);
         EXPECT_FALSE(user.email_confirmed);
         EXPECT_EQ(LinksOf(user.id).at(0).sign_in, "GitHub:" + ProviderID(person));
       }},
      {"without the e-mail scope the profile's address counts as unverified",
       [](FakeProviderUser& person) {
         person.emails_scope = false;
         // Only the profile's address changes here, so it differs from emails[0]. The stored
         // address therefore shows which source was used, and the user is unconfirmed although the
         // list calls its own entry verified.
         person.email = "public-" + *person.email;
         return Before{};
       },
       200,
       [](const Answer& answer, const FakeProviderUser& person, const Before&) {
         const model::User user = stores().users_dao->FindByID(SignedInUser(answer)).value();
         EXPECT_EQ(user.email, *person.email);
         EXPECT_FALSE(user.email_confirmed);
       }},
      {"a preferred user name another account holds cannot be stored",
       [](FakeProviderUser& person) {
         // The holder has a different address, so the person matches no account by id or by
         // address and a new user must be created. That fails on the taken user name, which is a
         // server error and not a refusal, and no user with the person's address is left behind.
         person.login = PutUser("holder-" + *person.email, true).username;
         return Before{};
       },
       500,
       [](const Answer& answer, const FakeProviderUser& person, const Before&) {
         EXPECT_EQ(JsonOf(answer)["error"], "server_error");
         EXPECT_TRUE(dao::IsErrNotFound(stores().users_dao->FindByEmail(*person.email).status()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderUser person = Person("row");
    // Kept separate from the sign-in below because `before` may itself sign in or change the
    // person, and all of that must be finished first.
    const Before before = c.before(person);
    const Answer answer = SignIn(person);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    c.after(answer, person, before);
  }
}

// Nothing is trimmed: three blanks split at the first into "" and the remaining two blanks. A name
// without a blank goes wholly into the first name, and a missing name leaves both empty without
// failing the sign-in.
TEST_F(GitHubCodeGrantTest, DisplayNamesSplitAtTheFirstBlank) {
  struct Case {
    std::string name;
    std::optional<std::string> display;
    std::string first;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"one word", "Plato", "Plato", ""},
      {"three words", "Ada King Lovelace", "Ada", "King Lovelace"},
      {"only blanks", "   ", "", "  "},
      {"none", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderUser person = Person("names");
    person.name = c.display;
    const Answer answer = SignIn(person);
    ASSERT_EQ(answer.status, 200) << answer.body;
    const model::User user = stores().users_dao->FindByID(SignedInUser(answer)).value();
    EXPECT_EQ(user.first, c.first);
    EXPECT_EQ(user.last, c.last);
  }
}

TEST_F(GitHubCodeGrantTest, FailedExchangesAndBadAnswersCreateNothing) {
  struct Case {
    std::string name;
    // Sets the fake (or the settings) up for the row; the row's sign-in follows.
    std::function<void(FakeProviderUser&)> arrange;
    // False sends a code the fake was never given, in place of SignIn, which would register one.
    bool use_code = true;
  };
  // Gives the fake a canned answer for one path. The rows use only 200 and 500, so any status
  // other than 200 gets the 500 reason text.
  const auto answer_next = [](const std::string& path, int status, std::string body) {
    github_->AnswerNext(path, {status,
                               status == 200 ? "OK" : "Internal Server Error",
                               {{"Content-Type", "application/json"}},
                               std::move(body)});
  };
  const std::vector<Case> cases = {
      {"wrong code", [](FakeProviderUser&) {}, false},
      {"wrong secret", [](FakeProviderUser&) { setenv("GITHUB_CLIENT_SECRET", "wrong", 1); }},
      {"malformed token answer",
       [answer_next](FakeProviderUser&) {
         answer_next("/login/oauth/access_token", 200, "{\"access_token\":");
       }},
      {"token endpoint fails",
       [answer_next](FakeProviderUser&) { answer_next("/login/oauth/access_token", 500, "{}"); }},
      {"user endpoint fails", [answer_next](FakeProviderUser&) { answer_next("/user", 500, ""); }},
      {"malformed user", [answer_next](FakeProviderUser&) { answer_next("/user", 200, "[1,"); }},
      {"missing id", [](FakeProviderUser& person) { person.id = nullptr; }},
      {"textual id", [](FakeProviderUser& person) { person.id = "583231"; }},
      {"empty login", [](FakeProviderUser& person) { person.login = ""; }},
      {"user answer over 1 MiB",
       [answer_next](FakeProviderUser& person) {
         // The answer is valid, with a numeric id and a login, so its size is the only reason to
         // reject it: the bio alone is 1,048,577 bytes, one more than 1 MiB.
         answer_next(
             "/user", 200,
             nlohmann::json(
                 {{"id", 1}, {"login", person.login}, {"bio", std::string((1 << 20) + 1, 'x')}})
                 .dump());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProviderUser person = Person("bad");
    c.arrange(person);
    const Answer answer =
        c.use_code ? SignIn(person)
                   : server_->Call("POST", "/v1/tokenAuth", "", TokenBody("nope", kGitHubClient));
    // Restored after every row, before the checks. Otherwise the rows after "wrong secret" would
    // fail at the exchange and no longer test their own fault.
    setenv("GITHUB_CLIENT_SECRET", kGitHubSecret, 1);
    // Whatever went wrong, even a 500 from the provider, the caller sees the same 400 and the same
    // body.
    EXPECT_EQ(answer.status, 400) << answer.body;
    EXPECT_EQ(JsonOf(answer), nlohmann::json({{"error", "invalid_client_credentials"},
                                              {"error_description", "Login failed"}}));
    EXPECT_TRUE(dao::IsErrNotFound(stores().users_dao->FindByEmail(*person.email).status()));
    // The row with the empty login has no user name to look up.
    if (!person.login.empty()) {
      EXPECT_TRUE(dao::IsErrNotFound(stores().users_dao->FindByUsername(person.login).status()));
    }
  }
  // An unknown client id never reaches a provider.
  const size_t asked = github_->WebRequests().size();
  const Answer unknown =
      server_->Call("POST", "/v1/tokenAuth", "", TokenBody("some-code", "another-client"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(JsonOf(unknown)["error"], "invalid_client_credentials");
  // The unchanged count shows that the id was rejected before any request went out.
  EXPECT_EQ(github_->WebRequests().size(), asked);
  // An empty client id matches an empty GitHub client id, and GitHub then refuses the code.
  setenv("GITHUB_CLIENT_ID", "", 1);
  const Answer empty = server_->Call("POST", "/v1/tokenAuth", "", TokenBody("some-code", ""));
  // Put back at once, since the environment is shared by the whole process and later tests need
  // the real client id.
  setenv("GITHUB_CLIENT_ID", kGitHubClient, 1);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(JsonOf(empty)["error_description"], "Login failed");
  // Exactly one more request: the exchange was attempted and refused, unlike the unknown id above.
  EXPECT_EQ(github_->WebRequests().size(), asked + 1);
}

TEST_F(GitHubCodeGrantTest, AFailingMarkWriteAnswersServerError) {
  // Creating the link and marking it are separate writes, and this makes just the second one fail.
  // The failure is used up by the first sign-in, so the retry below can set the mark.
  links_->FailCall("MarkSignIn", 1);
  const FakeProviderUser person = Person("nomark");
  const Answer answer = SignIn(person);
  EXPECT_EQ(answer.status, 500) << answer.body;
  EXPECT_EQ(JsonOf(answer),
            nlohmann::json({{"error", "server_error"},
                            {"error_description", "An internal error has occurred"}}));
  // The account and its link stay (a failed grant keeps its earlier effects), unmarked: the
  // next sign-in finds the account by its verified address and marks the link.
  const model::User user = stores().users_dao->FindByEmail(*person.email).value();
  ASSERT_EQ(LinksOf(user.id).size(), 1u);
  EXPECT_EQ(LinksOf(user.id)[0].sign_in, "");
  const Answer again = SignIn(person);
  EXPECT_EQ(SignedInUser(again), user.id);
  EXPECT_EQ(LinksOf(user.id)[0].sign_in, "GitHub:" + ProviderID(person));
}

TEST_F(GitHubCodeGrantTest, NoLogLineHoldsASecret) {
  // Capturing has to start before the first sign-in, or its lines would escape the search below.
  std::unique_ptr<log::CapturedLog> captured = fixture_->CaptureLog();
  const FakeProviderUser person = Person("quiet");
  ASSERT_EQ(SignIn(person).status, 200);
  // The refused call below bypasses SignIn, so last_code_ would not change, but the copy ties this
  // code to the successful sign-in.
  const std::string code = last_code_;
  // A refused exchange logs its failure too.
  const Answer refused =
      server_->Call("POST", "/v1/tokenAuth", "", TokenBody("unknown-code-77", kGitHubClient));
  EXPECT_EQ(refused.status, 400);
  // These two checks show that both the successful and the failed path were logged. Without them,
  // the search for secrets would also pass on an empty log.
  EXPECT_TRUE(captured->Contains("Received identity from GitHub: {UserID:" + ProviderID(person)));
  EXPECT_TRUE(captured->Contains("Failed handling OAuth callback"));
  std::vector<std::string> secrets = github_->IssuedTokens();
  secrets.push_back(kGitHubSecret);
  secrets.push_back(code);
  secrets.push_back("unknown-code-77");
  for (const std::string& line : captured->Lines()) {
    for (const std::string& secret : secrets) {
      EXPECT_FALSE(absl::StrContains(line, secret)) << line;
    }
  }
}

// GitLab on the binary: `gitlab-base-url` points vornal-api at the fake.
class GitLabCodeGrantTest : public ::testing::Test {
 protected:
  // Unlike the GitHub suite, each test gets its own fake, stores and process, so exact request
  // counts can be checked. A fatal failure in here keeps the test body from running.
  void SetUp() override {
    RegisterSettings();
    gitlab_ = std::make_unique<testing::FakeGitLab>(kGitLabClient, kGitLabSecret, kGitLabRedirect);
    mongo_url_ = testing::MongoUrlForTest();
    // The test opens its own connection to the database named by the URL the binary gets, so it
    // can inspect directly what the binary stored.
    db_ = *mongo::ConnectMongoDatabase(*mongo::ParseMongoUrl(mongo_url_), registry_);
    redis_ = *redis::Client::Create(*redis::ParseRedisUrl(testing::RedisUrl()));
    stores_ =
        std::make_unique<app::Stores>(app::NewStores(*db_, *redis_, 2, std::uint64_t{1} << 30));
    api_ = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--trace"},
        std::map<std::string, std::string>{{"MONGO_URL", mongo_url_},
                                           {"TOKEN_SIGNING_KEY", kSigningKey},
                                           {"GITLAB_BASE_URL", gitlab_->BaseUrl()},
                                           {"GITLAB_CLIENT_ID", kGitLabClient},
                                           {"GITLAB_CLIENT_SECRET", kGitLabSecret},
                                           {"GITLAB_REDIRECT_URI", kGitLabRedirect}});
    // The port is asked for only once the process reports that it has started; on failure its
    // stderr is printed to show why.
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    port_ = api_->ListeningPort();
    ASSERT_NE(port_, 0);
  }

  // The caller chooses the code, unlike in the GitHub fixture, so that a test can send a used one
  // again later.
  Answer SignIn(const FakeProviderUser& person, const std::string& code) {
    gitlab_->AddCode(code, person);
    return Curl(absl::StrCat("http://127.0.0.1:", port_, "/v1/tokenAuth"), {"-X POST"},
                TokenBody(code, kGitLabClient), true);
  }

  // Members are destroyed from the last to the first, so the declaration order matters: stores_ is
  // built from *db_ and *redis_ and has to go before them, and registry_, which the database
  // connection was given, goes last.
  prometheus::Registry registry_;
  std::unique_ptr<testing::FakeGitLab> gitlab_;
  std::string mongo_url_;
  std::unique_ptr<mongo::Database> db_;
  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<app::Stores> stores_;
  std::unique_ptr<app::ApiProcess> api_;
  int port_ = 0;
};

TEST_F(GitLabCodeGrantTest, SignsInThroughTheConfiguredInstance) {
  FakeProviderUser person = Person("gl");
  const std::string code = "gl-code-4f1e9b";
  const Answer first = SignIn(person, code);
  ASSERT_EQ(first.status, 200) << first.body << api_->Stderr();
  const std::string user_id = SignedInUser(first);
  const model::User user = stores_->users_dao->FindByID(user_id).value();
  EXPECT_EQ(user.username, person.login);
  EXPECT_TRUE(user.email_confirmed);
  dao::LinkedAccountFilter filter;
  filter.user_id = user_id;
  std::vector<model::LinkedAccount> links =
      stores_->linked_accounts_dao->FindAllWhere(filter, {}).value();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].identity_provider, "GitLab");
  EXPECT_EQ(links[0].sign_in, "GitLab:" + ProviderID(person));

  const std::vector<httpclient::ReceivedRequest> requests = gitlab_->Requests();
  // One exchange and one profile request are all a GitLab sign-in makes. The profile carries the
  // address and its confirmation, so there is no separate request for addresses as with GitHub.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/oauth/token");
  EXPECT_EQ(testing::FormOf(requests[0]),
            (std::map<std::string, std::string>{{"grant_type", "authorization_code"},
                                                {"code", code},
                                                {"redirect_uri", kGitLabRedirect},
                                                {"client_id", kGitLabClient},
                                                {"client_secret", kGitLabSecret}}));
  EXPECT_EQ(requests[1].path, "/api/v4/user");
  ASSERT_NE(requests[1].FindHeader("Authorization"), nullptr);
  EXPECT_EQ(*requests[1].FindHeader("Authorization"), "Bearer " + gitlab_->IssuedTokens().at(0));

  // The same GitLab user with a changed, unconfirmed address: the same account.
  person.email = "renamed-" + *person.email;
  // The missing confirmation does no harm here: the id already matches a marked link, so the
  // address is not needed to find the account.
  person.confirmed_at.reset();
  const Answer again = SignIn(person, "gl-code-second");
  EXPECT_EQ(SignedInUser(again), user_id) << again.body;

  // An unconfirmed address of an existing account is refused; a used code too.
  FakeProviderUser intruder = Person("glintruder", /*verified=*/false);
  // `user` was read before the rename, so this is the address the account still holds. The
  // intruder has a different id and no confirmation, which leaves only an unproven address to
  // match on.
  intruder.email = user.email;
  // Both requests are made, in this order, before the loop body runs. The second calls Curl
  // directly because SignIn would register the first code anew, and the point is that a spent code
  // fails.
  for (const Answer& refused : {SignIn(intruder, "gl-code-third"),
                                Curl(absl::StrCat("http://127.0.0.1:", port_, "/v1/tokenAuth"),
                                     {"-X POST"}, TokenBody(code, kGitLabClient), true)}) {
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(JsonOf(refused)["error_description"], "Login failed");
  }
  EXPECT_TRUE(dao::IsErrNotFound(stores_->users_dao->FindByUsername(intruder.login).status()));
  // A GitLab user without an address, however confirmed, never reaches the seeded
  // administrator, whose address is empty.
  FakeProviderUser nameless = Person("glnomail");
  // confirmed_at stays set, so the missing address is the only thing that differs from a normal
  // sign-in.
  nameless.email.reset();
  const Answer no_address = SignIn(nameless, "gl-code-fourth");
  EXPECT_EQ(no_address.status, 400) << no_address.body;
  EXPECT_EQ(SignedInUser(no_address), "");

  // The binary writes its log in another process, so the test waits for the lines of the refusals
  // before it reads the log. This also shows that there is output to search.
  ASSERT_TRUE(api_->WaitForLine("Refusing sign-in with an unverified email address").has_value());
  ASSERT_TRUE(api_->WaitForLine("Failed handling OAuth callback").has_value());
  std::vector<std::string> secrets = gitlab_->IssuedTokens();
  secrets.push_back(kGitLabSecret);
  // Keep this list in step with the codes used above; a code missing here is not searched for.
  for (const char* used : {"gl-code-4f1e9b", "gl-code-second", "gl-code-third", "gl-code-fourth"}) {
    secrets.push_back(used);
  }
  for (const std::string& line : api_->Lines()) {
    for (const std::string& secret : secrets) {
      EXPECT_FALSE(absl::StrContains(line, secret)) << line;
    }
  }
}

}  // namespace vornal::resttest::codegrant
