#include "cmd/api/storage/redis/new_redis_client.h"

#include <stdlib.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Servers of this test's own: A with TLS, a unix socket and an ACL user "app", watched by a
// Sentinel as "primary"; B with a password for the default user.
class RedisUrlFormsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = testing::TestRedisServer::Start(
             {.tls = true, .unix_socket = true, .password = "", .replica_of = 0})
             .release();
    b_ = testing::TestRedisServer::Start(
             {.tls = false, .unix_socket = false, .password = "bpw-topsecret", .replica_of = 0})
             .release();
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
    sentinel_ = testing::TestRedisServer::StartSentinel(a_->port(), "primary").release();
    ASSERT_NE(sentinel_, nullptr);
    const std::string reply =
        testing::RawExchange(a_->port(), "ACL SETUSER app on >app-topsecret ~* &* +@all\r\n");
    ASSERT_EQ(reply, "+OK\r\n");
    // The client trusts the test CA the way any OpenSSL program is told to.
    setenv("SSL_CERT_FILE", a_->certificates().ca_file.c_str(), 1);
  }
  static void TearDownTestSuite() {
    unsetenv("SSL_CERT_FILE");
    delete sentinel_;
    delete b_;
    delete a_;
  }

  static inline testing::TestRedisServer* a_ = nullptr;
  static inline testing::TestRedisServer* b_ = nullptr;
  static inline testing::TestRedisServer* sentinel_ = nullptr;
};

TEST_F(RedisUrlFormsTest, EachFormReachesItsServerWithItsUserAndDatabase) {
  struct Case {
    std::string name;
    std::string url;
    std::string laddr;  // the server's end of the connection, as CLIENT INFO shows it
    std::string user;
    int db;
  };
  const std::string a = absl::StrCat("127.0.0.1:", a_->port());
  const std::string b = absl::StrCat("127.0.0.1:", b_->port());
  const std::string tls = absl::StrCat("127.0.0.1:", a_->tls_port());
  const std::string sock = a_->unix_path();
  const std::string sock_end = sock + ":0";
  const Case kCases[] = {
      {"plain", "redis://" + a, a, "default", 0},
      {"database", "redis://" + a + "/3", a, "default", 3},
      {"user and password", "redis://app:app-topsecret@" + a + "/2", a, "app", 2},
      {"password only", "redis://:bpw-topsecret@" + b, b, "default", 0},
      {"tls", absl::StrCat("rediss://localhost:", a_->tls_port(), "/1"), tls, "default", 1},
      {"unix socket", "unix://" + sock + "?db=4", sock_end, "default", 4},
      {"unix socket with user", "unix://app:app-topsecret@" + sock, sock_end, "app", 0},
      // The credentials of a Sentinel URL are sent nowhere: A has no default password, so
      // an AUTH would fail the connection.
      {"sentinel",
       absl::StrCat("redis-sentinel://u:topsecret@127.0.0.1:", sentinel_->port(), "/primary"), a,
       "default", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Client> client = NewRedisClient(c.url);
    const absl::StatusOr<Reply> info = client->Do({"CLIENT", "INFO"});
    ASSERT_TRUE(info.ok()) << info.status();
    EXPECT_THAT(info->text(), HasSubstr(" laddr=" + c.laddr + " "));
    EXPECT_THAT(info->text(), HasSubstr(" user=" + c.user + " "));
    EXPECT_THAT(info->text(), HasSubstr(absl::StrCat(" db=", c.db, " ")));
  }
}

TEST_F(RedisUrlFormsTest, AttachedLineNamesHostAndPortOnly) {
  log::CapturedLog captured;
  const std::string url = absl::StrCat("redis://:bpw-topsecret@127.0.0.1:", b_->port());
  std::unique_ptr<Client> client = NewRedisClient(url);
  EXPECT_TRUE(captured.Contains(absl::StrCat("Attached to Redis at 127.0.0.1:", b_->port())));
  for (const std::string& line : captured.Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("topsecret")));
  }
}

TEST_F(RedisUrlFormsTest, TlsRefusesACertificateNotMadeForTheHost) {
  // The certificate names localhost, not 127.0.0.1.
  std::unique_ptr<Client> client =
      Client::Create(ParseRedisUrl(absl::StrCat("rediss://127.0.0.1:", a_->tls_port())).value())
          .value();
  const absl::Status status = client->Ping();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(std::string(status.message()), HasSubstr("certificate verification"));

  // Without the test CA among the trusted certificates, the right name is not enough.
  unsetenv("SSL_CERT_FILE");
  std::unique_ptr<Client> untrusting =
      Client::Create(ParseRedisUrl(absl::StrCat("rediss://localhost:", a_->tls_port())).value())
          .value();
  setenv("SSL_CERT_FILE", a_->certificates().ca_file.c_str(), 1);
  const absl::Status untrusted = untrusting->Ping();
  EXPECT_EQ(untrusted.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(std::string(untrusted.message()), HasSubstr("certificate verification"));
}

TEST_F(RedisUrlFormsTest, WrongCredentialsFailWithoutShowingThem) {
  std::unique_ptr<Client> client =
      Client::Create(
          ParseRedisUrl(absl::StrCat("redis://app:wrong-topsecret@127.0.0.1:", a_->port())).value())
          .value();
  const absl::Status status = client->Ping();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnauthenticated);
  EXPECT_THAT(std::string(status.message()),
              AllOf(HasSubstr("WRONGPASS"), Not(HasSubstr("topsecret"))));
}

TEST_F(RedisUrlFormsTest, EveryFailureEndsTheStartWithItsLine) {
  struct Case {
    std::string name;
    std::string url;
    std::string line;
  };
  const std::string closed = absl::StrCat("127.0.0.1:", vornal::testing::FreeLoopbackPort());
  const std::string sentinel = absl::StrCat("127.0.0.1:", sentinel_->port());
  const Case kCases[] = {
      {"sentinel without primary", "redis-sentinel://u:topsecret@" + sentinel, "Malformed URL"},
      {"sentinel with slash alone", "redis-sentinel://" + sentinel + "/", "Malformed URL"},
      {"no scheme", "://u:topsecret@host", "Malformed URL"},
      {"bad port", "redis://u:topsecret@host:port", "Malformed URL"},
      {"other scheme", "http://u:topsecret@" + closed,
       "Failed creating Redis connect options from URL"},
      {"nothing listens", "redis://u:topsecret@" + closed, "Failed connecting to Redis"},
      {"unknown primary", "redis-sentinel://" + sentinel + "/other", "Failed connecting to Redis"},
      {"wrong password", absl::StrCat("redis://:wrong-topsecret@127.0.0.1:", b_->port()),
       "Failed connecting to Redis"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(NewRedisClient(c.url), ::testing::ExitedWithCode(1),
                AllOf(HasSubstr("level=fatal msg=\"" + c.line + "\""), HasSubstr("error="),
                      Not(HasSubstr("topsecret"))));
  }
}

TEST(DiscoverRedisUrlTest, TakesTheFirstNonEmptyVariable) {
  for (std::string_view name : redisEnvVarNames) unsetenv(std::string(name).c_str());
  EXPECT_EQ(DiscoverRedisUrl(), std::nullopt);
  setenv("REDIS_URL", "", 1);
  setenv("REDISTOGO_URL", "redis://togo", 1);
  EXPECT_EQ(DiscoverRedisUrl(), "redis://togo");
  setenv("REDISCLOUD_URL", "redis://cloud", 1);
  EXPECT_EQ(DiscoverRedisUrl(), "redis://cloud");
  setenv("REDIS_URL", "redis://first", 1);
  EXPECT_EQ(DiscoverRedisUrl(), "redis://first");
  for (std::string_view name : redisEnvVarNames) unsetenv(std::string(name).c_str());
}

}  // namespace
}  // namespace vornal::redis
