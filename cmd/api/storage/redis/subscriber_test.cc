#include "cmd/api/storage/redis/subscriber.h"

#include <deque>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/testing/redis_servers.h"
#include "gtest/gtest.h"
#include "pkg/util/testing/thread_start_failure.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

constexpr absl::Duration kWait = absl::Seconds(5);

// Messages handed over by the subscriber thread.
class Inbox {
 public:
  Subscriber::Handler Handler() {
    return [this](const Message& message) {
      absl::MutexLock lock(&mu_);
      messages_.push_back(message);
    };
  }
  // The next message, or nullopt after kWait.
  std::optional<Message> Next() {
    absl::MutexLock lock(&mu_);
    auto has_message = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !messages_.empty(); };
    if (!mu_.AwaitWithTimeout(absl::Condition(&has_message), kWait)) return std::nullopt;
    Message message = messages_.front();
    messages_.pop_front();
    return message;
  }
  size_t size() {
    absl::MutexLock lock(&mu_);
    return messages_.size();
  }

 private:
  absl::Mutex mu_;
  std::deque<Message> messages_ ABSL_GUARDED_BY(mu_);
};

std::unique_ptr<Client> ClientFor(const std::string& url) {
  absl::StatusOr<std::unique_ptr<Client>> client = Client::Create(ParseRedisUrl(url).value());
  EXPECT_TRUE(client.ok()) << client.status();
  return *std::move(client);
}

// Polls `command` (PUBSUB NUMSUB/NUMPAT ...) until its count reaches `want`.
bool WaitForCount(Client& client, std::initializer_list<std::string_view> command, int64_t want) {
  const absl::Time until = absl::Now() + kWait;
  while (absl::Now() < until) {
    const absl::StatusOr<Reply> reply = client.Do(command);
    if (reply.ok()) {
      const Reply& r = reply->type() == Reply::Type::kArray ? reply->elements().back() : *reply;
      if (r.integer() == want) return true;
    }
    absl::SleepFor(absl::Milliseconds(10));
  }
  return false;
}

class SubscriberTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> client_ = ClientFor(vornal::testing::RedisUrl());
  const std::string prefix_ = vornal::testing::RedisKeyPrefix();
};

TEST_F(SubscriberTest, PatternSubscriptionReceivesPublishedMessages) {
  Inbox inbox;
  absl::StatusOr<Subscription> subscription =
      client_->subscriber().PSubscribe(prefix_ + "a:tunnelOutbox:*", inbox.Handler());
  ASSERT_TRUE(subscription.ok()) << subscription.status();

  const std::string payload = "{\"id\":\"7\"}\r\n*2\r\n";
  EXPECT_EQ(client_->Publish(prefix_ + "a:tunnelOutbox:agent1", payload).value(), 1);
  const std::optional<Message> message = inbox.Next();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->pattern, prefix_ + "a:tunnelOutbox:*");
  EXPECT_EQ(message->channel, prefix_ + "a:tunnelOutbox:agent1");
  EXPECT_EQ(message->payload, payload);
}

// At the system's limit on threads the subscriber's thread cannot start: the subscription
// fails with a clear error instead of ending the process, and the next one starts it.
TEST_F(SubscriberTest, ASubscriptionWithoutAThreadFailsAndTheNextOneWorks) {
  Inbox inbox;
  {
    const util::testing::ThreadStartFailure no_threads;
    const absl::StatusOr<Subscription> refused =
        client_->subscriber().Subscribe(prefix_ + "nothread", inbox.Handler());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.status().code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(refused.status().message(),
              "no thread could be started for the Redis subscriber: try again later");
  }
  absl::StatusOr<Subscription> subscription =
      client_->subscriber().Subscribe(prefix_ + "nothread", inbox.Handler());
  ASSERT_TRUE(subscription.ok()) << subscription.status();
  EXPECT_EQ(client_->Publish(prefix_ + "nothread", "once").value(), 1);
  const std::optional<Message> message = inbox.Next();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->payload, "once");
  EXPECT_EQ(inbox.size(), 0u) << "the refused subscription delivers nothing";
}

TEST_F(SubscriberTest, ChannelSubscriptionIsLiteralAndSharedByHandlers) {
  const std::string channel = prefix_ + "a:tunnelOutbox:*";
  Inbox first;
  Inbox second;
  absl::StatusOr<Subscription> one = client_->subscriber().Subscribe(channel, first.Handler());
  ASSERT_TRUE(one.ok()) << one.status();
  absl::StatusOr<Subscription> two = client_->subscriber().Subscribe(channel, second.Handler());
  ASSERT_TRUE(two.ok()) << two.status();

  // One subscription on the server for both handlers; "*" is no wildcard.
  EXPECT_EQ(client_->Publish(prefix_ + "a:tunnelOutbox:x", "no").value(), 0);
  EXPECT_EQ(client_->Publish(channel, "yes").value(), 1);
  ASSERT_TRUE(first.Next().has_value());
  ASSERT_TRUE(second.Next().has_value());

  one->Cancel();
  EXPECT_EQ(client_->Publish(channel, "again").value(), 1);
  const std::optional<Message> again = second.Next();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->payload, "again");
  EXPECT_EQ(first.size(), 0u);

  two->Cancel();  // the last handler: the server drops the subscription
  EXPECT_TRUE(WaitForCount(*client_, {"PUBSUB", "NUMSUB", channel}, 0));
}

TEST_F(SubscriberTest, HandlerMayCancelItsOwnSubscription) {
  const std::string channel = prefix_ + "once";
  Subscription subscription;
  absl::Notification done;
  absl::StatusOr<Subscription> made =
      client_->subscriber().Subscribe(channel, [&subscription, &done](const Message&) {
        subscription.Cancel();
        done.Notify();
      });
  ASSERT_TRUE(made.ok()) << made.status();
  subscription = *std::move(made);
  ASSERT_EQ(client_->Publish(channel, "x").value(), 1);
  EXPECT_TRUE(done.WaitForNotificationWithTimeout(kWait));
  EXPECT_TRUE(WaitForCount(*client_, {"PUBSUB", "NUMSUB", channel}, 0));
}

TEST(SubscriberReconnectTest, SubscribesAgainAfterTheServerDropsTheConnection) {
  std::unique_ptr<testing::TestRedisServer> server = testing::TestRedisServer::Start({});
  ASSERT_NE(server, nullptr);
  std::unique_ptr<Client> client = ClientFor(absl::StrCat("redis://127.0.0.1:", server->port()));
  Inbox inbox;
  absl::StatusOr<Subscription> subscription =
      client->subscriber().PSubscribe("a:tunnelOutbox:*", inbox.Handler());
  ASSERT_TRUE(subscription.ok()) << subscription.status();

  const std::string killed = testing::RawExchange(server->port(), "CLIENT KILL TYPE pubsub\r\n");
  ASSERT_EQ(killed, ":1\r\n");
  ASSERT_TRUE(WaitForCount(*client, {"PUBSUB", "NUMPAT"}, 1));
  EXPECT_EQ(client->Publish("a:tunnelOutbox:agent", "after").value(), 1);
  const std::optional<Message> message = inbox.Next();
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(message->payload, "after");
}

TEST(SubscriberUnreachableTest, SubscribeFailsWhenNothingConfirms) {
  ClientOptions options;
  options.address.host = "127.0.0.1";
  options.address.port = vornal::testing::FreeLoopbackPort();
  options.dial_timeout = absl::Milliseconds(200);
  options.read_timeout = absl::Milliseconds(200);
  std::unique_ptr<Client> client = Client::Create(options).value();
  Inbox inbox;
  const absl::StatusOr<Subscription> subscription =
      client->subscriber().Subscribe("c", inbox.Handler());
  EXPECT_EQ(subscription.status().code(), absl::StatusCode::kUnavailable);
}

}  // namespace
}  // namespace vornal::redis
