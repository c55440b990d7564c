// The vornal-api binary's outgoing mail under a flood of anonymous sign-ups: one address's flood
// is refused past its rate before anything is sent, others still get their mail, a sign-up
// whose mail the relay refuses says so, and sign-ups waiting for a slow relay hold no thread.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/restendpoint/outside_quota.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/budget/peer_address.h"
#include "nlohmann/json.hpp"
#include "pkg/email/testing/fake_smtp_server.h"
#include "tests/fixtures/oauth_fakes.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/hostile/loopback_http.h"

namespace vornal::hostiletest {
namespace {

using ::testing::HasSubstr;

constexpr char kJson[] = "Content-Type: application/json";

std::string SignUp(const std::string& name, const std::string& email) {
  return nlohmann::json{{"user",
                         {{"first", "Flo"},
                          {"last", "Od"},
                          {"email", email},
                          {"username", name},
                          {"password", "long-enough-pass"}}}}
      .dump();
}

class QuotasMailTest : public ::testing::Test {
 protected:
  // The quotas count per address in Redis for an hour: test programs beside this one sign up
  // from the same loopback addresses, so this program counts in a Redis of its own.
  static void SetUpTestSuite() { ::vornal::redis::testing::UseOwnRedisServer(); }

  void Start(const email::testing::FakeSmtpServer::Config& relay, std::vector<std::string> args) {
    smtp_ = std::make_unique<email::testing::FakeSmtpServer>(relay);
    api_ = std::make_unique<app::ApiProcess>(
        std::move(args), std::map<std::string, std::string>{
                             {"MONGO_URL", f_.mongo_url()},
                             {"SMTP_URL", absl::StrCat("smtp://127.0.0.1:", smtp_->port())},
                             {"EMAIL_DOMAIN", "example.org"}});
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    port_ = api_->ListeningPort();
    ASSERT_NE(port_, 0);
  }

  // Whether a message to `email` reached the relay within a few seconds.
  bool Delivered(const std::string& email) {
    const absl::Time deadline = absl::Now() + absl::Seconds(10);
    while (absl::Now() < deadline) {
      for (const auto& message : smtp_->Messages()) {
        for (const std::string& to : message.recipients) {
          if (to == email) return true;
        }
      }
      absl::SleepFor(absl::Milliseconds(50));
    }
    return false;
  }

  testing::UserServiceFixture f_;
  // The relay before the process: the process ends first, and with it the relay's session.
  std::unique_ptr<email::testing::FakeSmtpServer> smtp_;
  std::unique_ptr<app::ApiProcess> api_;
  int port_ = 0;
};

// Ten sign-ups from one address: three are made (their mail sent), the rest are answered as the
// user service's ResourceExhausted is (500, with the refusal's text) before anything is stored
// or sent. Another address signs up and its
// confirmation is delivered; one e-mail address named from several addresses is refused past
// its own rate.
TEST_F(QuotasMailTest, ASignUpFloodIsRefusedPastItsRateAndOthersGetTheirMail) {
  // The addresses' counts of this hour start at nothing, whatever the program's other tests
  // signed up from them.
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    ASSERT_TRUE(f_.redis().Del(absl::StrCat("m:outside:signup:a:", address)).ok());
  }
  Start({}, {"--signups-per-address-per-hour", "3", "--signups-per-email-per-hour", "2"});
  LoopbackHttp flood("127.0.0.2", port_);
  int made = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string name = absl::StrCat("flood", i);
    const HttpAnswer answer =
        flood.Call("POST", "/v1/users", kJson, SignUp(name, name + "@example.com"));
    if (answer.status == 201) {
      ++made;
      continue;
    }
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.body,
              "rpc error: code = ResourceExhausted desc = Too many sign-ups from this address; try "
              "again later");
  }
  EXPECT_EQ(made, 3);
  EXPECT_TRUE(Delivered("flood0@example.com"));
  EXPECT_TRUE(dao::IsErrNotFound(f_.stores().users_dao->FindByUsername("flood9").status()))
      << "a refused sign-up stores nothing";

  LoopbackHttp other("127.0.0.3", port_);
  const HttpAnswer signed_up =
      other.Call("POST", "/v1/users", kJson, SignUp("bystander", "bystander@example.com"));
  EXPECT_EQ(signed_up.status, 201) << signed_up.body;
  EXPECT_TRUE(Delivered("bystander@example.com"));

  // One inbox named from three addresses: its third sign-up is refused.
  std::vector<int> statuses;
  std::string last_body;
  for (const char* source : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    LoopbackHttp caller(source, port_);
    const HttpAnswer answer = caller.Call(
        "POST", "/v1/users", kJson, SignUp(absl::StrCat("inbox-", source), "inbox@example.com"));
    statuses.push_back(answer.status);
    last_body = answer.body;
  }
  EXPECT_THAT(statuses, ::testing::ElementsAre(201, 201, 500));
  EXPECT_EQ(last_body,
            "rpc error: code = ResourceExhausted desc = Too many sign-ups for this e-mail address; "
            "try again later");
}

// A relay that refuses the confirmation: the sign-up waits for its delivery and answers
// Internal with the mailer's text (500), the account stored unconfirmed; registering again
// with the same names replaces it.
TEST_F(QuotasMailTest, ASignUpWhoseRelayRefusesAnswersWithTheMailersText) {
  email::testing::FakeSmtpServer::Config refusing;
  refusing.greeting = "554 5.3.2 fake.test takes no mail today\r\n";
  // Without the sign-up quotas, which count in the shared Redis across tests and runs.
  Start(refusing, {"--signups-per-address-per-hour", "0", "--signups-per-email-per-hour", "0"});
  LoopbackHttp caller("127.0.0.8", port_);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const HttpAnswer answer =
        caller.Call("POST", "/v1/users", kJson, SignUp("refused", "refused@example.com"));
    EXPECT_EQ(answer.status, 500) << answer.body;
    EXPECT_EQ(answer.body,
              "rpc error: code = Internal desc = SMTP server refused the connection: 554 5.3.2 "
              "fake.test takes no mail today");
    const absl::StatusOr<model::User> stored = f_.stores().users_dao->FindByUsername("refused");
    ASSERT_TRUE(stored.ok()) << stored.status();
    EXPECT_FALSE(stored->email_confirmed);
  }
  EXPECT_TRUE(
      api_->WaitForLine("Failed sending welcome email; user is unable to register").has_value());
}

// A relay that never greets: sign-ups wait for their mail, each parked and holding no request
// thread, so more of them than the server has request threads all get as far as storing their
// account, none is answered 201 before its mail went out, and another caller is answered
// meanwhile.
TEST_F(QuotasMailTest, SignUpsWaitingForTheRelayHoldNoThread) {
  email::testing::FakeSmtpServer::Config silent;
  silent.greeting = "";
  Start(silent, {"--max-request-threads", "4", "--signups-per-address-per-hour", "0",
                 "--signups-per-email-per-hour", "0"});
  const char* const kSources[] = {"127.0.0.12", "127.0.0.4", "127.0.0.5",  "127.0.0.6",
                                  "127.0.0.7",  "127.0.0.9", "127.0.0.10", "127.0.0.11"};
  std::vector<std::thread> waiting;
  std::mutex answers_mu;
  std::vector<std::string> answers;
  for (const char* source : kSources) {
    waiting.emplace_back([this, source, &answers_mu, &answers] {
      LoopbackHttp caller(source, port_, absl::Seconds(6));
      const std::string name = absl::StrCat("patient-", source);
      const HttpAnswer answer =
          caller.Call("POST", "/v1/users", kJson, SignUp(name, name + "@example.com"));
      if (answer.status != -1) {
        const std::lock_guard<std::mutex> lock(answers_mu);
        answers.push_back(absl::StrCat(source, ": ", answer.status, " ", answer.body));
      }
    });
  }
  const absl::Time deadline = absl::Now() + absl::Seconds(5);
  size_t stored = 0;
  while (absl::Now() < deadline) {
    stored = 0;
    for (const char* source : kSources) {
      stored += f_.stores().users_dao->FindByUsername(absl::StrCat("patient-", source)).ok();
    }
    if (stored == std::size(kSources)) break;
    absl::SleepFor(absl::Milliseconds(50));
  }
  EXPECT_EQ(stored, std::size(kSources)) << "each waiting sign-up gave its thread back";
  LoopbackHttp other("127.0.0.3", port_, absl::Seconds(1));
  EXPECT_EQ(other.Call("GET", "/v1/health").status, 200);
  for (std::thread& t : waiting) t.join();
  // None is answered before its delivery ends; one whose session the relay dropped is
  // answered with the mailer's text.
  EXPECT_THAT(answers,
              ::testing::Each(HasSubstr(": 500 rpc error: code = Internal desc = SMTP server")));
}

// The share of an address: IPv4 alone, IPv6 by its /64, whatever port or brackets it came with.
TEST(OutsideQuotaShareTest, IPv6SharesBySixtyFourBits) {
  struct Case {
    const char* remote;
    const char* want;
  };
  const Case kCases[] = {
      {"127.0.0.2:40000", "127.0.0.2"},
      {"10.1.2.3", "10.1.2.3"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:443", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::7", "2001:db8:1:2::/64"},
      {"[::1]:5", "0:0:0:0::/64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(budget::PeerShareKey(c.remote), c.want);
  }
}

// Code grants from one address past their rate are refused before the provider is called;
// another address's grant reaches it.
TEST(QuotasCodeGrantTest, AGrantFloodIsRefusedPastItsRateBeforeTheProvider) {
  constexpr char kClient[] = "gl-client-quota";
  testing::FakeGitLab gitlab(kClient, "gl-secret-quota", "https://console.test/oauth/gitlab");
  testing::UserServiceFixture f;
  app::ApiProcess api({"--code-grants-per-address-per-min", "3"},
                      {{"MONGO_URL", f.mongo_url()},
                       {"GITLAB_BASE_URL", gitlab.BaseUrl()},
                       {"GITLAB_CLIENT_ID", kClient},
                       {"GITLAB_CLIENT_SECRET", "gl-secret-quota"},
                       {"GITLAB_REDIRECT_URI", "https://console.test/oauth/gitlab"}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const int port = api.ListeningPort();
  const auto grant = [&](LoopbackHttp& http, int i) {
    return http.Call(
        "POST", "/v1/tokenAuth", kJson,
        nlohmann::json{{"code", absl::StrCat("unknown-", i)}, {"client_id", kClient}}.dump());
  };
  LoopbackHttp flood("127.0.0.2", port);
  std::vector<int> statuses;
  for (int i = 0; i < 6; ++i) statuses.push_back(grant(flood, i).status);
  EXPECT_THAT(statuses, ::testing::ElementsAre(400, 400, 400, 500, 500, 500));
  const HttpAnswer refused = grant(flood, 6);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            "{\"error\":\"server_error\",\"error_description\":\"Too many sign-ins from this "
            "address; try again later\"}\n");
  const size_t reached = gitlab.Requests().size();
  EXPECT_EQ(reached, 3u) << "one token request for each grant let through";
  LoopbackHttp other("127.0.0.3", port);
  EXPECT_EQ(grant(other, 99).status, 400);
  EXPECT_EQ(gitlab.Requests().size(), reached + 1);
}

}  // namespace
}  // namespace vornal::hostiletest
