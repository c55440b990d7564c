/*
 * Exercises the token store against a real Redis: each test writes through the store, then
 * inspects the resulting keys directly with the same client. The expected keys are spelled out
 * here, with the digest taken from another OpenSSL call, so a change in the store's key derivation
 * shows up as a failure. Every test gets a fresh client, store and token from the fixture.
 */
#include "cmd/api/storage/redis/stores/redis_email_confirmation_tokens_dao.h"

#include <openssl/sha.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

// SHA-256 of `text` in lower-case hexadecimal, computed apart from the store.
std::string ConfirmDigestHex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return absl::BytesToHexString(
      absl::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// The order of the members matters: store_ keeps a reference to *client_, so client_ must be built
// before it and destroyed after it.
class RedisEmailConfirmationTokensDAOTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client_ = testing::MakeClient(vornal::testing::RedisUrl());
  RedisEmailConfirmationTokensDAO store_{*client_};
  // A token unique to this test, so that tests sharing one Redis never meet.
  const std::string token_ = vornal::testing::RedisKeyPrefix() + "0123456789abcdef";
};

TEST_F(RedisEmailConfirmationTokensDAOTest, KeyHoldsTheUserUnderTheDigestForTheLifetime) {
  log::CapturedLog captured;
  ASSERT_TRUE(store_.Create(token_, "user-1", absl::Hours(24 * 7)).ok());
  const std::string key = "m:emailconfirmtoken:" + ConfirmDigestHex(token_);
  EXPECT_EQ(client_->Get(key).value(), "user-1");
  // TTL answers in seconds, here 604800. Redis rounds the remaining milliseconds to the nearest
  // second, so the few that pass between the commands do not lower the answer.
  EXPECT_EQ(client_->Do({"TTL", key})->integer(), 7 * 24 * 3600);
  // The token's text names no key and reaches no log line.
  EXPECT_EQ(client_->Do({"EXISTS", "m:emailconfirmtoken:" + token_})->integer(), 0);
  for (const std::string& line : captured.Lines()) EXPECT_EQ(line.find(token_), std::string::npos);
}

TEST_F(RedisEmailConfirmationTokensDAOTest, ConsumeAnswersTheUserOnce) {
  ASSERT_TRUE(store_.Create(token_, "user-2", absl::Minutes(5)).ok());
  std::string other = token_;
  // The token ends in 'f', so this one differs in its last character alone; missing it must not
  // use up the real token.
  other.back() = 'x';
  EXPECT_TRUE(dao::IsErrNotFound(store_.Consume(other).status()));
  EXPECT_EQ(store_.Consume(token_).value(), "user-2");
  EXPECT_TRUE(dao::IsErrNotFound(store_.Consume(token_).status()));
  EXPECT_EQ(client_->Do({"EXISTS", "m:emailconfirmtoken:" + ConfirmDigestHex(token_)})->integer(),
            0);
}

TEST_F(RedisEmailConfirmationTokensDAOTest, FindAnswersTheUserAndKeepsTheToken) {
  ASSERT_TRUE(store_.Create(token_, "user-4", absl::Minutes(5)).ok());
  std::string other = token_;
  other.back() = 'x';
  EXPECT_TRUE(dao::IsErrNotFound(store_.Find(other).status()));
  EXPECT_EQ(store_.Find(token_).value(), "user-4");
  EXPECT_EQ(store_.Find(token_).value(), "user-4");
  const std::string key = "m:emailconfirmtoken:" + ConfirmDigestHex(token_);
  // TTL would be -1 for a key without an expiry and -2 for a missing key, so a positive answer
  // shows that Find kept both the entry and its lifetime.
  EXPECT_GT(client_->Do({"TTL", key})->integer(), 0);
  // A consumed token is found no more.
  EXPECT_EQ(store_.Consume(token_).value(), "user-4");
  EXPECT_TRUE(dao::IsErrNotFound(store_.Find(token_).status()));
}

TEST_F(RedisEmailConfirmationTokensDAOTest, ConcurrentConsumersGetTheUserOnce) {
  ASSERT_TRUE(store_.Create(token_, "user-3", absl::Minutes(5)).ok());
  absl::Mutex mu;
  int found = 0;
  int not_found = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, &mu, &found, &not_found] {
      // Consume runs before the lock is taken, so that the eight calls can overlap; the mutex
      // guards only the two counters.
      const absl::StatusOr<std::string> user = store_.Consume(token_);
      absl::MutexLock lock(&mu);
      if (user.ok() && *user == "user-3") ++found;
      if (dao::IsErrNotFound(user.status())) ++not_found;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(found, 1);
  // One success and seven misses account for all eight threads; a call that failed in another way
  // would leave a sum short.
  EXPECT_EQ(not_found, 7);
}

TEST_F(RedisEmailConfirmationTokensDAOTest, ExpiredOrNonPositiveLifetime) {
  EXPECT_EQ(store_.Create(token_, "user-4", absl::ZeroDuration()).code(),
            absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(store_.Create(token_, "user-4", absl::Seconds(-1)).code(),
            absl::StatusCode::kInvalidArgument);
  // Neither refused Create has written an entry.
  EXPECT_TRUE(dao::IsErrNotFound(store_.Consume(token_).status()));
  // A lifetime that has run out: Redis has dropped the key.
  ASSERT_TRUE(store_.Create(token_, "user-4", absl::Milliseconds(1)).ok());
  const std::string key = "m:emailconfirmtoken:" + ConfirmDigestHex(token_);
  // Waits for at most 200 rounds of 5 ms, about one second. It polls with EXISTS because Consume
  // would delete the key itself and hide whether it had expired; if the wait runs out, the Consume
  // below still finds the user and the test fails.
  for (int i = 0; i < 200 && client_->Do({"EXISTS", key})->integer() != 0; ++i) {
    absl::SleepFor(absl::Milliseconds(5));
  }
  EXPECT_TRUE(dao::IsErrNotFound(store_.Consume(token_).status()));
}

}  // namespace
}  // namespace vornal::redis
