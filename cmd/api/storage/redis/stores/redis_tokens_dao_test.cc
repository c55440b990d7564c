/*
 * Checks the token store against a real Redis: tokens exist under their own kind, keys carry the
 * digest and the expiry, and bad lifetimes store nothing. The fixture gives each test a client, a
 * store on it and a pair of tokens, and some tests read the keys through the client directly, past
 * the store. The case of an unreachable Redis stands outside the fixture with a client of its own.
 */
#include "cmd/api/storage/redis/stores/redis_tokens_dao.h"

#include <openssl/sha.h>

#include <memory>
#include <string>
#include <string_view>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

// SHA-256 of `text` in lower-case hexadecimal, computed apart from the store.
std::string Sha256Hex(std::string_view text) {
  // Calls OpenSSL directly, so a mistake in the store's own digest helper cannot cancel itself out
  // in the expected keys.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

using testing::MakeClient;

class RedisTokensDAOTest : public ::testing::Test {
 protected:
  // Taking value() of an error ends the test, so a failed look-up can never pass for an absent
  // token in the EXPECT_FALSE checks.
  bool Exists(const std::string& token) { return store_.TokenExists(token).value(); }
  bool RefreshExists(const std::string& token) { return store_.RefreshTokenExists(token).value(); }

  std::unique_ptr<Client> client_ = MakeClient(vornal::testing::RedisUrl());
  // Holds a reference to the client, so it has to be declared after `client_`: members are built
  // in this order and destroyed in reverse.
  RedisTokensDAO store_{*client_};
  // Tokens unique to this test, so that tests sharing one Redis never meet.
  const std::string access_ = vornal::testing::RedisKeyPrefix() + "access.jwt";
  const std::string refresh_ = vornal::testing::RedisKeyPrefix() + "refresh.jwt";
};

TEST_F(RedisTokensDAOTest, IssuedTokensExistForTheirLifetimes) {
  ASSERT_TRUE(
      store_.CreateTokenAndRefreshToken(access_, refresh_, absl::Minutes(15), absl::Hours(24))
          .ok());
  EXPECT_TRUE(Exists(access_));
  EXPECT_TRUE(RefreshExists(refresh_));
  // Each only as its own kind.
  EXPECT_FALSE(Exists(refresh_));
  EXPECT_FALSE(RefreshExists(access_));
  // One character off.
  std::string other = access_;
  // The token ends in "access.jwt", so its last character is 't' and the change always gives a
  // different text of the same length.
  other.back() = 'x';
  EXPECT_FALSE(Exists(other));
}

TEST_F(RedisTokensDAOTest, KeysHoldTheDigestAndTheLifetime) {
  const std::string access_key = "m:token:" + Sha256Hex(access_);
  const std::string refresh_key = "m:refreshtoken:" + Sha256Hex(refresh_);
  ASSERT_TRUE(
      store_.CreateTokenAndRefreshToken(access_, refresh_, absl::Minutes(15), absl::Hours(24))
          .ok());
  EXPECT_EQ(client_->Get(access_key).value(), "1");
  EXPECT_EQ(client_->Get(refresh_key).value(), "1");
  // 15 minutes are 900 seconds and 24 hours are 86400. TTL rounds to the nearest second, so the
  // exact figures hold while less than half a second has passed since the write.
  EXPECT_EQ(client_->Do({"TTL", access_key})->integer(), 900);
  EXPECT_EQ(client_->Do({"TTL", refresh_key})->integer(), 86400);
  // The token texts name no key.
  for (const std::string& raw : {"m:token:" + access_, "m:refreshtoken:" + refresh_}) {
    EXPECT_EQ(client_->Do({"EXISTS", raw})->integer(), 0) << raw;
  }

  // A lifetime of no whole seconds is kept to the millisecond; issuing again starts the
  // lifetime again.
  ASSERT_TRUE(
      store_
          .CreateTokenAndRefreshToken(access_, refresh_, absl::Milliseconds(1500), absl::Hours(24))
          .ok());
  const int64_t pttl = client_->Do({"PTTL", access_key})->integer();
  // PTTL answers -2 for a missing key and -1 for one without an expiry, so a value above zero
  // rules out both.
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1500);
  ASSERT_TRUE(
      store_.CreateTokenAndRefreshToken(access_, refresh_, absl::Minutes(15), absl::Hours(24))
          .ok());
  // Back to 900 from at most 1.5 seconds: the second issue replaced the short expiry instead of
  // keeping it.
  EXPECT_EQ(client_->Do({"TTL", access_key})->integer(), 900);
  // Without this the refresh record would stay in the shared Redis for a day.
  ASSERT_TRUE(client_->Do({"DEL", access_key, refresh_key}).ok());
}

TEST_F(RedisTokensDAOTest, ExpiredTokensAreAbsent) {
  ASSERT_TRUE(store_
                  .CreateTokenAndRefreshToken(access_, refresh_, absl::Milliseconds(50),
                                              absl::Milliseconds(50))
                  .ok());
  // Expiry is Redis's own: wait for it, bounded.
  const absl::Time deadline = absl::Now() + absl::Seconds(5);
  while (Exists(access_) && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(20));
  // If the wait ran into its five-second bound the token still exists, so this fails instead of
  // the test hanging.
  EXPECT_FALSE(Exists(access_));
  EXPECT_FALSE(RefreshExists(refresh_));
}

TEST_F(RedisTokensDAOTest, LifetimesMustBePositive) {
  // One bad lifetime of the pair is enough: first zero for the access token, then minus one second
  // for the refresh token. The valid partner must not be stored either.
  for (const auto& [token_ttl, refresh_ttl] : {std::pair{absl::ZeroDuration(), absl::Hours(1)},
                                               std::pair{absl::Hours(1), -absl::Seconds(1)}}) {
    const absl::Status status =
        store_.CreateTokenAndRefreshToken(access_, refresh_, token_ttl, refresh_ttl);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_FALSE(Exists(access_));
    EXPECT_FALSE(RefreshExists(refresh_));
  }
}

TEST(RedisTokensDAODownTest, FailuresAreErrorsNotAbsentTokens) {
  // A free port has no server behind it, so the commands fail to connect, though creating the
  // client must still succeed.
  const std::unique_ptr<Client> client =
      MakeClient("redis://127.0.0.1:" + std::to_string(vornal::testing::FreeLoopbackPort()));
  RedisTokensDAO store(*client);
  // Has to exist before the calls below, whose log lines it is asked for.
  log::CapturedLog captured;
  EXPECT_FALSE(store.CreateTokenAndRefreshToken("a", "r", absl::Minutes(1), absl::Minutes(2)).ok());
  EXPECT_FALSE(store.TokenExists("a").ok());
  EXPECT_FALSE(store.RefreshTokenExists("r").ok());
  for (const char* line :
       {"Failed storing tokens", "Failed finding token", "Failed finding refresh token"}) {
    EXPECT_TRUE(captured.Contains(line)) << line;
  }
}

}  // namespace
}  // namespace vornal::redis
