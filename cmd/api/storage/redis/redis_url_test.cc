#include "cmd/api/storage/redis/redis_url.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::redis {
namespace {

TEST(ParseRedisUrlTest, ReadsEveryForm) {
  struct Case {
    const char* name;
    const char* url;
    ServerAddress::Kind kind;
    std::string host;
    int port;
    std::string path;
    bool tls;
    std::string username;
    std::string password;
    int database;
  };
  using K = ServerAddress::Kind;
  const Case kCases[] = {
      {"plain", "redis://cache.example.com:6380", K::kTcp, "cache.example.com", 6380, "", false, "",
       "", 0},
      {"defaults", "redis://", K::kTcp, "localhost", 6379, "", false, "", "", 0},
      {"database", "redis://127.0.0.1:6379/3", K::kTcp, "127.0.0.1", 6379, "", false, "", "", 3},
      {"slash alone", "redis://127.0.0.1/", K::kTcp, "127.0.0.1", 6379, "", false, "", "", 0},
      {"password only", "redis://:s3cret@h:1", K::kTcp, "h", 1, "", false, "", "s3cret", 0},
      {"user and password", "redis://app:s3cret@h:1/2", K::kTcp, "h", 1, "", false, "app", "s3cret",
       2},
      {"escaped password", "redis://app:p%40ss%3Aw%2Fd@h", K::kTcp, "h", 6379, "", false, "app",
       "p@ss:w/d", 0},
      {"tls", "rediss://localhost:6390/1", K::kTcp, "localhost", 6390, "", true, "", "", 1},
      {"ipv6", "redis://[::1]:6381", K::kTcp, "::1", 6381, "", false, "", "", 0},
      {"unix", "unix:///run/redis/redis.sock", K::kUnix, "localhost", 6379, "/run/redis/redis.sock",
       false, "", "", 0},
      {"unix with db and password", "unix://:pw@/tmp/r.sock?db=4", K::kUnix, "localhost", 6379,
       "/tmp/r.sock", false, "", "pw", 4},
      {"upper-case scheme", "REDIS://h:7", K::kTcp, "h", 7, "", false, "", "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<ClientOptions> options = ParseRedisUrl(c.url);
    ASSERT_TRUE(options.ok()) << options.status();
    EXPECT_EQ(options->address.kind, c.kind);
    EXPECT_EQ(options->address.host, c.host);
    EXPECT_EQ(options->address.port, c.port);
    EXPECT_EQ(options->address.path, c.path);
    EXPECT_EQ(options->tls, c.tls);
    EXPECT_EQ(options->username, c.username);
    EXPECT_EQ(options->password, c.password);
    EXPECT_EQ(options->database, c.database);
    EXPECT_FALSE(options->sentinel.has_value());
  }
}

TEST(ParseRedisUrlTest, ReadsClientOptions) {
  const absl::StatusOr<ClientOptions> options = ParseRedisUrl(
      "redis://h/0?dial_timeout=2&read_timeout=250ms&write_timeout=1s&pool_size=7"
      "&pool_timeout=4s");
  ASSERT_TRUE(options.ok()) << options.status();
  EXPECT_EQ(options->dial_timeout, absl::Seconds(2));
  EXPECT_EQ(options->read_timeout, absl::Milliseconds(250));
  EXPECT_EQ(options->write_timeout, absl::Seconds(1));
  EXPECT_EQ(options->pool_timeout, absl::Seconds(4));
  EXPECT_EQ(options->pool_size, 7);
}

TEST(ParseRedisUrlTest, RefusesBadUrlsWithoutRepeatingSecrets) {
  struct Case {
    const char* name;
    const char* url;
  };
  const Case kCases[] = {
      {"other scheme", "http://u:topsecret@h:1"},
      {"sentinel is not the client's form", "redis-sentinel://u:topsecret@h:26379/p"},
      {"no scheme", "u:topsecret@h:1"},
      {"port not a number", "redis://u:topsecret@h:port"},
      {"password with a slash", "redis://u:top/secret@h:1"},
      {"port out of range", "redis://u:topsecret@h:70000"},
      {"bad database", "redis://u:topsecret@h:1/x"},
      {"negative database", "redis://u:topsecret@h:1/-1"},
      {"bad escape", "redis://u:top%zzsecret@h:1"},
      {"space", "redis://u:top secret@h:1"},
      {"line feed", "redis://u:topsecret@h:1\n"},
      {"unclosed bracket", "redis://u:topsecret@[::1:1"},
      {"unknown option", "redis://u:topsecret@h:1?nosuch=topsecret"},
      {"db option over TCP", "redis://u:topsecret@h:1?db=2"},
      {"option twice", "redis://u:topsecret@h:1?pool_size=1&pool_size=2"},
      {"zero time-out", "redis://u:topsecret@h:1?read_timeout=0"},
      {"bad time-out", "redis://u:topsecret@h:1?read_timeout=soon"},
      {"unix without path", "unix://u:topsecret@"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<ClientOptions> options = ParseRedisUrl(c.url);
    ASSERT_FALSE(options.ok());
    EXPECT_EQ(options.status().code(), absl::StatusCode::kInvalidArgument);
    const std::string message(options.status().message());
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
  }
}

TEST(ParseUriTest, KeepsTheHostPartAsWritten) {
  const absl::StatusOr<transport::Uri> uri =
      transport::ParseUri("redis-sentinel://u:p@sentinel.local:26379/primary");
  ASSERT_TRUE(uri.ok()) << uri.status();
  EXPECT_EQ(uri->scheme, "redis-sentinel");
  EXPECT_EQ(uri->host_port, "sentinel.local:26379");
  EXPECT_EQ(uri->host, "sentinel.local");
  EXPECT_EQ(uri->port, "26379");
  EXPECT_EQ(uri->path, "/primary");
  EXPECT_EQ(uri->user, "u");
  EXPECT_EQ(uri->password, "p");
}

}  // namespace
}  // namespace vornal::redis
