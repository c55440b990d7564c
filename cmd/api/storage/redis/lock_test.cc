#include "cmd/api/storage/redis/lock.h"

#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

class RedisLockTest : public ::testing::Test {
 protected:
  RedisLockTest() {
    absl::StatusOr<ClientOptions> options = ParseRedisUrl(vornal::testing::RedisUrl());
    EXPECT_TRUE(options.ok()) << options.status();
    client_ = Client::Create(*options).value();
  }

  absl::StatusOr<RedisLock> Take(absl::Duration lifetime, absl::Duration give_up) {
    return RedisLock::Acquire(*client_, key_, lifetime, absl::Milliseconds(50), give_up);
  }

  std::unique_ptr<Client> client_;
  const std::string key_ = vornal::testing::RedisKeyPrefix() + "lock";
};

TEST_F(RedisLockTest, HeldUntilReleasedThenFree) {
  {
    absl::StatusOr<RedisLock> held = Take(absl::Seconds(10), absl::Seconds(1));
    ASSERT_TRUE(held.ok()) << held.status();
    const std::optional<std::string> token = client_->Get(key_).value();
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(token->size(), 32u);
    EXPECT_GT(client_->Do({"PTTL", key_})->integer(), 9000);

    const absl::Time start = absl::Now();
    const absl::StatusOr<RedisLock> second = Take(absl::Seconds(10), absl::Milliseconds(300));
    EXPECT_EQ(second.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(300));
    EXPECT_EQ(client_->Get(key_).value(), token);
  }
  EXPECT_EQ(client_->Get(key_).value(), std::nullopt);
  EXPECT_TRUE(Take(absl::Seconds(10), absl::Seconds(1)).ok());
}

TEST_F(RedisLockTest, WaitsForALapsingHolderAndNeverDeletesTheNextOnesLock) {
  absl::StatusOr<RedisLock> first = Take(absl::Milliseconds(200), absl::Seconds(1));
  ASSERT_TRUE(first.ok()) << first.status();
  // The second waits until the first one's lifetime ran out, then holds the key.
  absl::StatusOr<RedisLock> second = Take(absl::Seconds(10), absl::Seconds(3));
  ASSERT_TRUE(second.ok()) << second.status();
  const std::optional<std::string> token = client_->Get(key_).value();
  // The first holder's late release leaves the second one's lock alone.
  EXPECT_TRUE(first->Release().ok());
  EXPECT_EQ(client_->Get(key_).value(), token);
  EXPECT_TRUE(second->Release().ok());
  EXPECT_EQ(client_->Get(key_).value(), std::nullopt);
}

}  // namespace
}  // namespace vornal::redis
