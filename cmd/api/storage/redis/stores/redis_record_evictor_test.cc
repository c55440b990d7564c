/*
 * Checks the evictor from both sides: against a live Redis, the named records disappear and others
 * stay, and with no server to reach, the failure shows up only in the log. The first test seeds
 * entries directly through the client and evicts them through the base interface, as a store
 * would.
 */
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"

#include <memory>
#include <string>

#include "cmd/api/storage/redis/key_for_model.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

using testing::MakeClient;

TEST(RedisRecordEvictorTest, RemovesTheEntriesOfTheNamedRecords) {
  const std::unique_ptr<Client> client = MakeClient(vornal::testing::RedisUrl());
  const std::string prefix = vornal::testing::RedisKeyPrefix();
  for (const char* name : {"d1", "d2", "d3", "t1"}) {
    const std::string kind = name[0] == 'd' ? "device" : "team";
    ASSERT_TRUE(client->Set(KeyForModel(kind, prefix + name), "x").ok());
  }
  RedisRecordEvictor evictor(*client);
  dao::CachedRecordEvictor& hook = evictor;
  // The kind may be written as a store names it.
  hook.Evict("devices", {prefix + "d1", prefix + "d2", prefix + "none"});
  hook.Evict("team", {prefix + "t1"});
  // These keys are built from "device" although the eviction said "devices", so both spellings
  // must lead to the same key.
  EXPECT_FALSE(client->Get(KeyForModel("device", prefix + "d1")).value().has_value());
  EXPECT_FALSE(client->Get(KeyForModel("device", prefix + "d2")).value().has_value());
  // d3 was seeded but never named, so it must survive.
  EXPECT_TRUE(client->Get(KeyForModel("device", prefix + "d3")).value().has_value());
  EXPECT_FALSE(client->Get(KeyForModel("team", prefix + "t1")).value().has_value());
  hook.Evict("device", {});  // nothing to do
  // Removes the one seeded entry that the evictions left behind.
  ASSERT_TRUE(client->Del(KeyForModel("device", prefix + "d3")).ok());
}

TEST(RedisRecordEvictorTest, RedisFailuresAreOnlyLogged) {
  const std::unique_ptr<Client> client =
      MakeClient("redis://127.0.0.1:" + std::to_string(vornal::testing::FreeLoopbackPort()));
  RedisRecordEvictor evictor(*client);
  log::CapturedLog captured;
  // Evict returns nothing, so the captured log line is the only sign of the failure.
  evictor.Evict("device", std::vector<std::string>{"d1"});
  EXPECT_TRUE(captured.Contains("Failed evicting records from cache"));
}

}  // namespace
}  // namespace vornal::redis
