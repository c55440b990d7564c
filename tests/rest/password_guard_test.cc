// The password guard over the real redis-server, with a verifier that counts the bcrypt calls
// it stands for, and the guard in two vornal-api binaries that share one Redis.

#include "cmd/api/restendpoint/password_guard.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/log/log.h"
#include "pkg/password/password.h"
#include "pkg/util/sha256.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

using restendpoint::PasswordGuard;
using restendpoint::PasswordUse;

constexpr char kGoodHash[] = "hash-of-right";

class PasswordGuardTest : public ::testing::Test {
 protected:
  PasswordGuardTest()
      : redis_(*redis::Client::Create(*redis::ParseRedisUrl(testing::RedisUrl()))),
        prefix_(testing::RedisKeyPrefix()),
        guard_(*redis_, Counted(), prefix_) {}

  // Stands for bcrypt: "right" matches kGoodHash, and every call is counted.
  PasswordGuard::Verifier Counted() {
    return [this](std::string_view hash, std::string_view password) {
      ++calls_;
      return hash == kGoodHash && password == "right";
    };
  }

  bool Check(std::string_view user, std::string_view peer, std::string_view password,
             PasswordUse use = PasswordUse::kGrant, std::string_view hash = kGoodHash) {
    return guard_.Check(log::Root(), use, user, peer, hash, password);
  }

  std::unique_ptr<redis::Client> redis_;
  const std::string prefix_;
  std::atomic<int> calls_ = 0;
  PasswordGuard guard_;
};

TEST_F(PasswordGuardTest, TheEleventhFailureOfAPairIsAnsweredWithoutBcrypt) {
  for (int i = 0; i < PasswordGuard::kMaxPairFailures; ++i) {
    EXPECT_FALSE(Check("alice", "10.0.0.1:4000", "wrong"));
  }
  EXPECT_EQ(calls_, 10);
  EXPECT_FALSE(Check("alice", "10.0.0.1:4001", "right"));
  EXPECT_EQ(calls_, 10);

  // Another user from that address, and the user from another address, are checked.
  struct Case {
    const char* name;
    const char* user;
    const char* peer;
  };
  for (const Case& c :
       {Case{"other user", "bob", "10.0.0.1:4002"}, Case{"other address", "alice", "10.0.0.2:4000"},
        Case{"other IPv6 address", "alice", "[::1]:4000"}}) {
    SCOPED_TRACE(c.name);
    const int before = calls_;
    EXPECT_TRUE(Check(c.user, c.peer, "right"));
    EXPECT_EQ(calls_, before + 1);
  }

  // The counts are kept per window under digests, never the user name.
  // SHA-256 of "alice".
  const std::string pair_key = absl::StrCat(
      prefix_, "m:authfail:u:2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90",
      ":10.0.0.1");
  EXPECT_EQ(redis_->Do({"GET", pair_key})->text(), "10");
  const int64_t ttl = redis_->Do({"TTL", pair_key})->integer();
  EXPECT_GT(ttl, 890);
  EXPECT_LE(ttl, 900);
  const std::vector<redis::Reply> keys = redis_->Do({"KEYS", prefix_ + "m:authfail:*"})->elements();
  for (const redis::Reply& key : keys) EXPECT_FALSE(absl::StrContains(key.text(), "alice"));
}

TEST_F(PasswordGuardTest, SuccessClearsThePairAndTheAddressHasItsOwnLimit) {
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(Check("carol", "10.0.1.1", "wrong"));
  EXPECT_TRUE(Check("carol", "10.0.1.1", "right"));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Check("carol", "10.0.1.1", "wrong"));
  EXPECT_EQ(calls_, 20);

  // 100 failures from one address, spread over users, close it to every user.
  for (int i = 0; i < PasswordGuard::kMaxPeerFailures; ++i) {
    EXPECT_FALSE(Check(absl::StrCat("user", i % 20), "10.0.2.1", "wrong"));
  }
  const int before = calls_;
  EXPECT_FALSE(Check("somebody-new", "10.0.2.1", "right"));
  EXPECT_EQ(calls_, before);
}

TEST_F(PasswordGuardTest, APassedBasicCredentialIsHashedOnceInItsMinute) {
  EXPECT_TRUE(Check("dave", "10.0.3.1", "right", PasswordUse::kBasic));
  EXPECT_TRUE(Check("dave", "10.0.3.1", "right", PasswordUse::kBasic));
  EXPECT_TRUE(Check("dave", "10.0.3.2", "right", PasswordUse::kBasic));
  EXPECT_EQ(calls_, 1);
  // A wrong password, another stored hash and the password grant are checked each time.
  EXPECT_FALSE(Check("dave", "10.0.3.1", "wrong", PasswordUse::kBasic));
  EXPECT_FALSE(Check("dave", "10.0.3.1", "right", PasswordUse::kBasic, "new-hash"));
  EXPECT_TRUE(Check("dave", "10.0.3.1", "right", PasswordUse::kGrant));
  EXPECT_TRUE(Check("dave", "10.0.3.1", "right", PasswordUse::kGrant));
  EXPECT_EQ(calls_, 5);
}

TEST_F(PasswordGuardTest, WithRedisDownEveryCheckRuns) {
  OwnRedis own;
  PasswordGuard guard(own.client(), Counted(), prefix_);
  own.Stop();
  for (int i = 0; i < 12; ++i) {
    EXPECT_FALSE(
        guard.Check(log::Root(), PasswordUse::kGrant, "erin", "10.0.4.1", kGoodHash, "wrong"));
  }
  EXPECT_TRUE(
      guard.Check(log::Root(), PasswordUse::kGrant, "erin", "10.0.4.1", kGoodHash, "right"));
  EXPECT_EQ(calls_, 13);
}

// Two processes count together: the failures at one refuse the right password at the other,
// for that user only. Both binaries share a Redis of the test's own, so that no other test's
// failures from the loopback address count here.
TEST(PasswordGuardBinaryTest, TwoBinariesShareTheCount) {
  OwnRedis own;
  BinaryStores binary;
  const auto put_user = [&binary](const std::string& name) {
    model::User user;
    user.username = absl::StrCat(name, "-", testing::UniqueDatabaseName());
    user.email = user.username + "@example.com";
    user.email_confirmed = true;
    const std::string hash = password::HashPassword("right-pass").value();
    user.password.assign(hash.begin(), hash.end());
    EXPECT_TRUE(binary.stores.users_dao->Create(user).ok());
    return user.username;
  };
  const std::string target = put_user("target");
  const std::string bystander = put_user("bystander");
  const std::map<std::string, std::string> env = {{"MONGO_URL", binary.mongo_url},
                                                  {"REDIS_URL", own.Url()}};
  app::ApiProcess a({}, env);
  ASSERT_TRUE(a.WaitUntilStarted()) << a.Stderr();
  app::ApiProcess b({}, env);
  ASSERT_TRUE(b.WaitUntilStarted()) << b.Stderr();
  const auto get = [](app::ApiProcess& api, const std::string& user, const std::string& pass) {
    return Curl(absl::StrCat("http://127.0.0.1:", api.ListeningPort(), "/v1/currentUser"),
                {"-H 'Authorization: Basic " + absl::Base64Escape(user + ":" + pass) + "'"})
        .status;
  };
  EXPECT_EQ(get(b, target, "right-pass"), 302);
  for (int i = 0; i < PasswordGuard::kMaxPairFailures; ++i) {
    EXPECT_EQ(get(a, target, "wrong-pass"), 403);
  }
  // Remembered for its minute at b, so b answers the right password as it did...
  EXPECT_EQ(get(b, target, "right-pass"), 302);
  // ... while a refuses it, as it would at b without that memory.
  EXPECT_EQ(get(a, target, "right-pass"), 403);
  EXPECT_EQ(get(b, bystander, "right-pass"), 302);
  EXPECT_EQ(get(a, bystander, "right-pass"), 302);
  // The password grant counts alike.
  const Answer grant =
      Curl(absl::StrCat("http://127.0.0.1:", b.ListeningPort(), "/v1/tokenAuth"), {"-X POST"},
           absl::StrCat(R"({"username":")", target, R"(","password":"right-pass"})"), true);
  EXPECT_EQ(grant.status, 400) << grant.body;
}

// Every gate that takes a password counts its failures in the one guard: the REST gate's Basic
// credential, the password grant, the Redfish gate and the Prometheus-compatible gate. On
// each, the eleventh try of a pair is answered as wrong without bcrypt (the right password is
// refused), and a success clears the pair's count. The binary has a Redis of its own, so that
// the address's count is this test's alone.
TEST(PasswordGuardBinaryTest, EveryGateCountsFailuresAndASuccessClearsThem) {
  OwnRedis own;
  BinaryStores binary;
  app::ApiProcess api({}, {{"MONGO_URL", binary.mongo_url}, {"REDIS_URL", own.Url()}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const int port = api.ListeningPort();
  const std::optional<std::string> prometheus =
      api.WaitForLine("Listening for Prometheus via http on port ");
  ASSERT_TRUE(prometheus.has_value()) << api.Stderr();
  const int prometheus_port =
      std::atoi(prometheus->substr(prometheus->find("on port ") + 8).c_str());
  ASSERT_GT(port, 0);
  ASSERT_GT(prometheus_port, 0);

  int made = 0;
  const auto put_user = [&binary, &made](const std::string& gate) {
    model::User user;
    user.username = absl::StrCat("gate-", ++made, "-", testing::UniqueDatabaseName());
    user.email = user.username + "@example.com";
    user.email_confirmed = true;
    const std::string hash = password::HashPassword("right-pass").value();
    user.password.assign(hash.begin(), hash.end());
    EXPECT_TRUE(binary.stores.users_dao->Create(user).ok()) << gate;
    return user.username;
  };
  const auto basic = [](int at, const std::string& path) {
    return [at, path](const std::string& user, const std::string& pass) {
      const Answer answer =
          Curl(absl::StrCat("http://127.0.0.1:", at, path),
               {"-H 'Authorization: Basic " + absl::Base64Escape(user + ":" + pass) + "'"});
      return answer.status != 401 && answer.status != 403;
    };
  };
  struct Gate {
    std::string name;
    std::function<bool(const std::string& user, const std::string& pass)> passes;
  };
  const std::vector<Gate> gates = {
      {"REST Basic", basic(port, "/v1/currentUser")},
      {"password grant",
       [port](const std::string& user, const std::string& pass) {
         return Curl(absl::StrCat("http://127.0.0.1:", port, "/v1/tokenAuth"), {"-X POST"},
                     nlohmann::json{{"username", user}, {"password", pass}}.dump(), true)
                    .status == 200;
       }},
      {"Redfish", basic(port, "/redfish/v1/Systems")},
      {"Prometheus-compatible", basic(prometheus_port, "/api/v1/labels")},
  };
  const auto failures = [&own](const std::string& user) -> int {
    const std::string key =
        absl::StrCat("m:authfail:u:", util::Sha256Hex(user).value(), ":127.0.0.1");
    const std::optional<std::string> count = own.client().Get(key).value();
    return count.has_value() ? std::atoi(count->c_str()) : 0;
  };
  for (const Gate& gate : gates) {
    SCOPED_TRACE(gate.name);
    const std::string cleared = put_user(gate.name);
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(gate.passes(cleared, "wrong-pass"));
    EXPECT_EQ(failures(cleared), 2);
    EXPECT_TRUE(gate.passes(cleared, "right-pass"));
    EXPECT_EQ(failures(cleared), 0);

    const std::string guessed = put_user(gate.name);
    for (int i = 0; i < PasswordGuard::kMaxPairFailures; ++i) {
      EXPECT_FALSE(gate.passes(guessed, "wrong-pass"));
    }
    EXPECT_EQ(failures(guessed), PasswordGuard::kMaxPairFailures);
    EXPECT_FALSE(gate.passes(guessed, "right-pass"));
  }
}

}  // namespace
}  // namespace vornal::resttest
