/*
 * Runs Client against real Redis servers: the one named by RedisUrl(), a replica started for one
 * test, and a port from FreeLoopbackPort() where connecting is expected to fail. Tests on the
 * ClientTest fixture put prefix_ before their keys and use its client_, or a second client when
 * they need a small pool or a low reply limit. Several tests read CLIENT ID to learn which
 * connection served them: equal ids mean the pool reused a connection, a new id means it replaced
 * one.
 */
#include "cmd/api/storage/redis/client.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

using ::testing::HasSubstr;

// Zero for `max_reply_bytes` keeps the default limit, while a zero `pool_size` is passed on and
// means ten connections per processor. The EXPECTs print the status first, because dereferencing a
// StatusOr that holds an error ends the process.
std::unique_ptr<Client> MakeClient(int pool_size = 0, size_t max_reply_bytes = 0) {
  absl::StatusOr<ClientOptions> options = ParseRedisUrl(vornal::testing::RedisUrl());
  EXPECT_TRUE(options.ok()) << options.status();
  options->pool_size = pool_size;
  if (max_reply_bytes != 0) options->max_reply_bytes = max_reply_bytes;
  absl::StatusOr<std::unique_ptr<Client>> client = Client::Create(*options);
  EXPECT_TRUE(client.ok()) << client.status();
  return *std::move(client);
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The last colon is taken as the one before the port, so earlier colons in the URL do no harm;
// stoi stops at the first non-digit, so "6379/0" gives 6379.
int FixturePort() {
  const std::string& url = vornal::testing::RedisUrl();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// The server numbers its connections and does not reuse a number while it runs, so the id
// identifies the connection behind this one command. A failure yields -1, which no connection has.
int64_t ClientId(Client& client) {
  const absl::StatusOr<Reply> id = client.Do({"CLIENT", "ID"});
  EXPECT_TRUE(id.ok()) << id.status();
  return id.ok() ? id->integer() : -1;
}

class ClientTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no pooled connection carries over
  // from one test to the next.
  std::unique_ptr<Client> client_ = MakeClient();
  const std::string prefix_ = vornal::testing::RedisKeyPrefix();
};

TEST_F(ClientTest, StringsAndLifetimes) {
  const std::string key = prefix_ + "s";
  ASSERT_TRUE(client_->Ping().ok());
  EXPECT_EQ(client_->Get(key).value(), std::nullopt);

  // The explicit length carries the value past its embedded NUL: nine written characters and the
  // literal's own terminator make 10. CRLF and "$3" imitate protocol framing and must come back as
  // plain data.
  const std::string value("a b\r\n$3\0z", 10);
  ASSERT_TRUE(client_->Set(key, value).ok());
  EXPECT_EQ(client_->Get(key).value(), value);
  // TTL answers -1 for a key without expiry; a missing key would give -2.
  EXPECT_EQ(client_->Do({"TTL", key})->integer(), -1);

  ASSERT_TRUE(client_->Set(key, "1", absl::Minutes(15)).ok());
  EXPECT_EQ(client_->Do({"TTL", key})->integer(), 900);
  // 1.5 s is not a whole number of seconds, so it has to reach the server in milliseconds. PTTL
  // counts down from 1500, so only a range can be checked.
  ASSERT_TRUE(client_->Set(key, "1", absl::Milliseconds(1500)).ok());
  const int64_t pttl = client_->Do({"PTTL", key})->integer();
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 1500);
  // A refused Set leaves the key in place, which is why the first Del below still counts 1.
  EXPECT_EQ(client_->Set(key, "1", absl::Seconds(-1)).code(), absl::StatusCode::kInvalidArgument);

  EXPECT_EQ(client_->Del(key).value(), 1);
  EXPECT_EQ(client_->Del(key).value(), 0);
  EXPECT_EQ(client_->Get(key).value(), std::nullopt);
}

TEST_F(ClientTest, HashesSortedSetsAndServerCommands) {
  const std::string hash = prefix_ + "h";
  EXPECT_TRUE(client_->HGetAll(hash).value().empty());
  // The values cover a space, quotes, backslashes and an empty string; the empty one must come
  // back as a field, not vanish.
  const Fields fields = {
      {"name", "rack 1"}, {"tainted", "1"}, {"oem", "{\"a\":\"x\\r\\n\"}"}, {"empty", ""}};
  ASSERT_TRUE(client_->HMSet(hash, fields).ok());
  const std::map<std::string, std::string> read = client_->HGetAll(hash).value();
  // Compared as maps because a hash promises no field order.
  EXPECT_EQ(read, (std::map<std::string, std::string>(fields.begin(), fields.end())));
  EXPECT_TRUE(client_->Expire(hash, absl::Seconds(60)).value());
  EXPECT_EQ(client_->Do({"TTL", hash})->integer(), 60);
  EXPECT_FALSE(client_->Expire(prefix_ + "missing", absl::Seconds(60)).value());

  const std::string set = prefix_ + "z";
  EXPECT_EQ(client_->ZAdd(set, 1700000010, "late").value(), 1);
  EXPECT_EQ(client_->ZAdd(set, 1700000005, "early").value(), 1);
  EXPECT_EQ(client_->ZAdd(set, 1700000001, "gone").value(), 1);
  EXPECT_EQ(client_->ZAdd(set, 1700000006, "early").value(), 0);  // new score, no new member
  // The lower bound is inclusive and the result is ordered by score, not by insertion: "gone"
  // (…001) falls below the bound, "early" (now …006) precedes "late" (…010).
  EXPECT_EQ(client_->ZRangeByScore(set, "1700000005", "+inf").value(),
            (std::vector<std::string>{"early", "late"}));
  EXPECT_TRUE(client_->ZRangeByScore(prefix_ + "none", "0", "+inf").value().empty());

  // PUBLISH answers the number of subscribers reached.
  EXPECT_EQ(client_->Publish(prefix_ + "nobody", "x").value(), 0);
  EXPECT_THAT(client_->Info("server").value(), HasSubstr("redis_version:"));
  EXPECT_THAT(client_->Info().value(), HasSubstr("# Keyspace"));
}

TEST_F(ClientTest, ErrorRepliesAreStatusesAndLeaveTheConnectionUsable) {
  const std::string hash = prefix_ + "h";
  ASSERT_TRUE(client_->HMSet(hash, Fields{{"f", "v"}}).ok());
  const absl::StatusOr<std::optional<std::string>> wrong_type = client_->Get(hash);
  EXPECT_EQ(wrong_type.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_THAT(std::string(wrong_type.status().message()), HasSubstr("WRONGTYPE"));
  EXPECT_EQ(client_->Do({"NOSUCHCOMMAND"}).status().code(), absl::StatusCode::kUnknown);
  // NX refuses to overwrite a key of any type, and the server says so with nil. That is an answer,
  // not an error, so the status stays OK.
  const absl::StatusOr<Reply> nil = client_->Do({"SET", hash, "x", "NX"});
  ASSERT_TRUE(nil.ok()) << nil.status();
  EXPECT_TRUE(nil->is_nil());
  EXPECT_TRUE(client_->Ping().ok());
}

TEST_F(ClientTest, PipelineIsOneBatchOnOneConnection) {
  const std::string key = prefix_ + "cached";
  Pipeline pipeline = client_->NewPipeline();
  EXPECT_TRUE(pipeline.Exec().value().empty());  // nothing queued, nothing sent

  // CLIENT ID opens and closes the batch, so equal first and last replies show that one connection
  // carried all of it. Del comes before HMSet so that the hash holds just the two fields counted
  // below.
  pipeline.Command({"CLIENT", "ID"})
      .Del(key)
      .HMSet(key, Fields{{"a", "1"}, {"b", "2"}})
      .Expire(key, absl::Seconds(60))
      .Set(prefix_ + "token", "1", absl::Minutes(15))
      .ZAdd(prefix_ + "z", 5, "m")
      .Command({"CLIENT", "ID"});
  EXPECT_EQ(pipeline.size(), 7u);
  const absl::StatusOr<std::vector<Reply>> replies = pipeline.Exec();
  ASSERT_TRUE(replies.ok()) << replies.status();
  ASSERT_EQ(replies->size(), 7u);
  EXPECT_EQ((*replies)[0].integer(), (*replies)[6].integer());
  EXPECT_EQ((*replies)[2].text(), "OK");
  EXPECT_EQ((*replies)[3].integer(), 1);
  // Exec empties the queue, which lets the same pipeline be filled again below.
  EXPECT_EQ(pipeline.size(), 0u);
  EXPECT_EQ(client_->HGetAll(key).value().size(), 2u);

  // A batch, not a transaction: a failing command does not undo the others.
  pipeline.Set(prefix_ + "before", "1").Command({"INCR", key}).Set(prefix_ + "after", "1");
  // `key` holds a hash, so INCR fails with WRONGTYPE between two commands that succeed. Exec
  // reports that error for the whole batch, and the Gets show that both neighbours ran.
  const absl::StatusOr<std::vector<Reply>> failed = pipeline.Exec();
  EXPECT_EQ(failed.status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(client_->Get(prefix_ + "before").value(), "1");
  EXPECT_EQ(client_->Get(prefix_ + "after").value(), "1");
}

TEST_F(ClientTest, RefusesAReplyOverTheLimitAndServesTheNextCommand) {
  // 64 KiB, several reads of the transport; the replies below are the bulk string with its
  // "$65536\r\n" header and trailing CRLF.
  constexpr size_t kLimit = 64 * 1024;
  // With a pool of one, the Get after the refusal can succeed only if the refused connection has
  // given up its slot.
  const std::unique_ptr<Client> limited = MakeClient(1, kLimit);
  const std::string fits = prefix_ + "fits";
  const std::string large = prefix_ + "large";
  // 65520 bytes of payload, 8 of header and 2 of CRLF make 65530, just within the limit of 65536.
  // The large value makes 65546 and exceeds it.
  ASSERT_TRUE(client_->Set(fits, std::string(kLimit - 16, 'f')).ok());
  ASSERT_TRUE(client_->Set(large, std::string(kLimit, 'l')).ok());

  const absl::StatusOr<std::optional<std::string>> refused = limited->Get(large);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kResourceExhausted) << refused.status();
  EXPECT_THAT(std::string(refused.status().message()), HasSubstr("65536 bytes"));
  // The connection that held the rest of the reply is gone; a new one serves.
  EXPECT_EQ(limited->Get(fits).value(), std::string(kLimit - 16, 'f'));
  // The limit is per reply: replies that fit each may arrive together, more than it in all.
  Pipeline pipeline = limited->NewPipeline();
  // Three replies of 65530 bytes come to 196590, three times the limit, yet none exceeds it alone.
  pipeline.Command({"GET", fits}).Command({"GET", fits}).Command({"GET", fits});
  const absl::StatusOr<std::vector<Reply>> replies = pipeline.Exec();
  ASSERT_TRUE(replies.ok()) << replies.status();
  EXPECT_EQ(replies->back().text().size(), kLimit - 16);
}

TEST_F(ClientTest, ReplacesAConnectionTheServerDropped) {
  const int64_t first = ClientId(*client_);
  // The kill travels over a separate raw connection, so client_ still holds its own as idle and
  // learns of the loss only when it next takes it. The reply ":1" is the number of clients killed.
  const std::string killed =
      testing::RawExchange(FixturePort(), absl::StrCat("CLIENT KILL ID ", first, "\r\n"));
  ASSERT_EQ(killed.rfind(":1", 0), 0u) << killed;
  EXPECT_TRUE(client_->Ping().ok());
  EXPECT_NE(ClientId(*client_), first);
}

TEST_F(ClientTest, PoolServesConcurrentTasksWithinItsSize) {
  // Eight threads share three connections, so some have to wait for a lease.
  std::unique_ptr<Client> client = MakeClient(3);
  const std::string counter = prefix_ + "n";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  absl::Mutex mu;
  std::set<int64_t> ids;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&client, &counter, &failures, &mu, &ids] {
      for (int i = 0; i < 50; ++i) {
        Pipeline pipeline = client->NewPipeline();
        pipeline.Command({"INCR", counter}).Command({"CLIENT", "ID"});
        const absl::StatusOr<std::vector<Reply>> replies = pipeline.Exec();
        if (!replies.ok()) {
          ++failures;
          continue;
        }
        absl::MutexLock lock(&mu);
        // Reply 0 belongs to INCR, reply 1 to CLIENT ID. The lock is for the set, which all
        // threads fill.
        ids.insert((*replies)[1].integer());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 50 increments make 400, so no batch was lost or sent twice.
  EXPECT_EQ(client->Get(counter).value(), "400");
  EXPECT_LE(ids.size(), 3u);
}

TEST(ClientReplicaTest, RetiresAConnectionThatReachesAReplica) {
  // A replica of a primary that is gone still answers, but refuses writes.
  testing::TestRedisServer::Config config;
  config.replica_of = vornal::testing::FreeLoopbackPort();
  std::unique_ptr<testing::TestRedisServer> replica = testing::TestRedisServer::Start(config);
  ASSERT_NE(replica, nullptr);
  std::unique_ptr<Client> client =
      Client::Create(ParseRedisUrl(absl::StrCat("redis://127.0.0.1:", replica->port())).value())
          .value();
  const int64_t first = ClientId(*client);
  const absl::Status refused = client->Set("k", "v");
  EXPECT_EQ(refused.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(std::string(refused.message()), HasSubstr("READONLY"));
  // Ordinary error replies leave a connection in the pool; had READONLY done so too, the same id
  // would come back.
  EXPECT_NE(ClientId(*client), first);
}

TEST(ClientUnreachableTest, FailsFastWithTheAddress) {
  ClientOptions options;
  options.address.host = "127.0.0.1";
  options.address.port = vornal::testing::FreeLoopbackPort();
  options.password = "topsecret";
  // Create succeeds although the server cannot be reached: connecting is left to the first
  // command, so the error appears in Ping.
  std::unique_ptr<Client> client = Client::Create(options).value();
  const absl::Status status = client->Ping();
  EXPECT_EQ(status.code(), absl::StatusCode::kUnavailable);
  EXPECT_THAT(std::string(status.message()),
              HasSubstr(absl::StrCat("127.0.0.1:", options.address.port)));
  EXPECT_THAT(std::string(status.message()), ::testing::Not(HasSubstr("topsecret")));
}

}  // namespace
}  // namespace vornal::redis
