// The health route while a store hangs: a peer that takes the connection and never answers.
// Each check is bounded by its deadline, and the route answers long before the store clients'
// own time-outs would.

#include "cmd/api/restendpoint/health_probe.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "pkg/util/testing/thread_start_failure.h"
#include "tests/fixtures/servers.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

// A loopback port whose connections the kernel completes but nobody accepts or answers. Closing
// it resets the waiting connections, which ends the checks still reading from them.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(fd_, 64), 0);
    socklen_t length = sizeof(address);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Redis would wait 20 s for its answer, MongoDB 8 s for its handshake; the route answers within
// its 2 s deadline (the bound leaves room for a loaded machine).
constexpr absl::Duration kRedisWait = absl::Seconds(20);
constexpr int kMongoWaitMs = 8000;
constexpr absl::Duration kAnsweredWithin = absl::Seconds(5);

// Two requests, the second while the first one's check still hangs (it waits for that same
// check): each answers `body` in time.
void ExpectUnresponsiveInTime(RestServer& server, const std::string& body) {
  for (int i = 0; i < 2; ++i) {
    const absl::Time start = absl::Now();
    const Answer answer = server.Call("GET", "/v1/health");
    EXPECT_LT(absl::Now() - start, kAnsweredWithin);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, body);
  }
}

// At the system's limit on threads a check cannot start its thread: it fails at once with a
// clear error instead of ending the process, and the next check runs.
TEST(HealthProbeTest, ACheckWithoutAThreadFailsAndTheNextOneRuns) {
  restendpoint::HealthProbe probe([] { return absl::OkStatus(); });
  {
    const util::testing::ThreadStartFailure no_threads;
    const absl::Status refused = probe.Check(absl::Seconds(5));
    EXPECT_EQ(refused.code(), absl::StatusCode::kUnavailable);
    EXPECT_EQ(refused.message(), "no thread could be started for the health check");
  }
  EXPECT_TRUE(probe.Check(absl::Seconds(5)).ok());
}

TEST(HealthProbeTest, AHangingStoreIsAnsweredAsUnresponsiveInTime) {
  testing::UserServiceFixture users;
  {
    SCOPED_TRACE("Redis hangs");
    SilentPeer silent;
    redis::ClientOptions options =
        redis::ParseRedisUrl(absl::StrCat("redis://127.0.0.1:", silent.port())).value();
    options.read_timeout = kRedisWait;
    options.write_timeout = kRedisWait;
    std::unique_ptr<redis::Client> hung = redis::Client::Create(options).value();
    RestServer server(users, *hung, users.db());
    ExpectUnresponsiveInTime(server, "Health check failed; Redis is unresponsive");
    silent.Close();  // ends the check still under way before the server goes
  }
  {
    SCOPED_TRACE("MongoDB hangs");
    SilentPeer silent;
    prometheus::Registry registry;
    std::unique_ptr<mongo::Database> hung =
        mongo::ConnectMongoDatabase(
            mongo::ParseMongoUrl(absl::StrCat("mongodb://127.0.0.1:", silent.port(),
                                              "/hung?serverSelectionTimeoutMS=", kMongoWaitMs,
                                              "&connectTimeoutMS=", kMongoWaitMs))
                .value(),
            registry)
            .value();
    std::unique_ptr<redis::Client> redis =
        redis::Client::Create(redis::ParseRedisUrl(testing::RedisUrl()).value()).value();
    RestServer server(users, *redis, *hung);
    ExpectUnresponsiveInTime(server, "Health check failed; Mongo is unresponsive");
    silent.Close();
  }
}

// The binary is interrupted while its Redis is paused and health requests wait on it: the
// stop still ends the process within its 5 s deadline (the bound leaves room for a loaded
// machine), whatever the probe thread still waits for. The client would wait 30 s for its
// answer, so no store time-out ends the wait in time.
TEST(HealthProbeTest, TheStopMeetsItsDeadlineWhileAStoreHangs) {
  OwnRedis redis;
  ASSERT_GT(redis.pid(), 0);
  app::ApiProcess api({"--trace"}, {{"REDIS_URL", redis.Url() + "?read_timeout=30s"}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const int port = api.ListeningPort();
  ASSERT_GT(port, 0) << api.Stderr();

  ASSERT_EQ(kill(redis.pid(), SIGSTOP), 0);
  absl::Cleanup resume = [&redis] { kill(redis.pid(), SIGCONT); };
  // The first request's check hangs and lapses; the second comes while that check still
  // waits for Redis.
  std::thread health([port] {
    for (int i = 0; i < 2; ++i) (void)Curl(absl::StrCat("http://127.0.0.1:", port, "/v1/health"));
  });
  absl::Cleanup joined = [&health] { health.join(); };
  ASSERT_TRUE(api.WaitForLine("Health check failed; Redis is unresponsive").has_value())
      << api.Stderr();
  api.Signal(SIGINT);
  const absl::Time stopped = absl::Now();
  const int status = api.WaitForExit();
  EXPECT_LT(absl::Now() - stopped, absl::Seconds(7)) << api.Stderr();
  EXPECT_TRUE(app::ExitedWith(status, 0)) << status << "\n" << api.Stderr();
}

}  // namespace
}  // namespace vornal::resttest
