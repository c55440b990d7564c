#include "cmd/api/storage/redis/loop_commands.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "boost/asio/executor_work_guard.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/post.hpp"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

std::unique_ptr<Client> LoopTestClient(absl::Duration read_timeout = absl::Seconds(3)) {
  absl::StatusOr<ClientOptions> options = ParseRedisUrl(vornal::testing::RedisUrl());
  EXPECT_TRUE(options.ok()) << options.status();
  options->read_timeout = read_timeout;
  return Client::Create(*options).value();
}

// An event loop on a thread of its own, as the HTTP server's I/O threads run.
class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this]() { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Runs `work` on the loop's thread and waits for it.
  template <class F>
  auto Run(F work) {
    std::promise<decltype(work())> result;
    boost::asio::post(io_, [&]() { result.set_value(work()); });
    return result.get_future().get();
  }

  // Sends on the loop's connection, once it is made, and waits for the reply.
  absl::StatusOr<Reply> Command(const LoopCommands& commands, std::vector<std::string> words) {
    const absl::Time deadline = absl::Now() + absl::Seconds(10);
    while (absl::Now() < deadline) {
      std::promise<absl::StatusOr<Reply>> reply;
      const bool sent = Run([&]() {
        std::vector<std::string_view> args(words.begin(), words.end());
        return commands.Send(io_, args,
                             [&reply](absl::StatusOr<Reply> r) { reply.set_value(std::move(r)); });
      });
      if (sent) return reply.get_future().get();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return absl::DeadlineExceededError("the loop's connection was never made");
  }

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

TEST(LoopCommandsTest, CommandsOfOneTurnGetTheirOwnRepliesInOrder) {
  std::unique_ptr<Client> client = LoopTestClient();
  const LoopCommands commands(*client);
  const std::string prefix = vornal::testing::RedisKeyPrefix();
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(client->Set(absl::StrCat(prefix, i), absl::StrCat("v", i)).ok());
  }
  Loop loop;
  ASSERT_TRUE(loop.Command(commands, {"PING"}).ok());

  // 200 GETs and an error reply among them, sent in one turn of the loop.
  std::vector<std::optional<absl::StatusOr<Reply>>> replies(201);
  std::promise<void> all;
  int left = 201;
  ASSERT_TRUE(loop.Run([&]() {
    for (int i = 0; i <= 200; ++i) {
      const std::string key = absl::StrCat(prefix, i);
      const std::vector<std::string_view> get = {"GET", key};
      const std::vector<std::string_view> bad = {"NOSUCHCOMMAND"};
      if (!commands.Send(loop.io(), i == 100 ? bad : get, [&, i](absl::StatusOr<Reply> reply) {
            replies[i] = std::move(reply);
            if (--left == 0) all.set_value();
          })) {
        return false;
      }
    }
    return true;
  }));
  all.get_future().get();
  for (int i = 0; i <= 200; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(replies[i]->ok()) << replies[i]->status();
    if (i == 100) {
      EXPECT_TRUE((*replies[i])->is_error());
    } else {
      EXPECT_EQ((*replies[i])->text(), i == 200 ? "" : absl::StrCat("v", i));
      EXPECT_EQ((*replies[i])->is_nil(), i == 200);
    }
  }
}

TEST(LoopCommandsTest, FailuresEndOutstandingCommandsAndTheLoopConnectsAgain) {
  std::unique_ptr<Client> client = LoopTestClient(absl::Milliseconds(300));
  const LoopCommands commands(*client);
  const std::string key = vornal::testing::RedisKeyPrefix() + "never";
  Loop loop;

  // No reply within the read time-out: the command fails, it does not wait for ever.
  const absl::Time start = absl::Now();
  const absl::StatusOr<Reply> late = loop.Command(commands, {"BLPOP", key, "0"});
  EXPECT_TRUE(absl::IsDeadlineExceeded(late.status())) << late.status();
  EXPECT_LT(absl::Now() - start, absl::Seconds(3));

  // The server drops the connection while a command waits on it.
  std::promise<absl::StatusOr<Reply>> dropped;
  const absl::StatusOr<Reply> id = loop.Command(commands, {"CLIENT", "ID"});
  ASSERT_TRUE(id.ok()) << id.status();
  ASSERT_TRUE(loop.Run([&]() {
    const std::vector<std::string_view> wait = {"BLPOP", key, "0"};
    return commands.Send(loop.io(), wait, [&dropped](absl::StatusOr<Reply> reply) {
      dropped.set_value(std::move(reply));
    });
  }));
  const std::string id_text = absl::StrCat(id->integer());
  ASSERT_TRUE(client->Do({"CLIENT", "KILL", "ID", id_text}).ok());
  EXPECT_TRUE(absl::IsUnavailable(dropped.get_future().get().status()));

  // Another connection serves the next commands.
  const absl::StatusOr<Reply> again = loop.Command(commands, {"PING"});
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ(again->text(), "PONG");
}

}  // namespace
}  // namespace vornal::redis
