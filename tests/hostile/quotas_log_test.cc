// The vornal-api binary's log under hostile traffic: a flood of anonymous requests and an agent
// start-up with a host name of a megabyte, while the log's reader has stopped reading.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/hostile/loopback_http.h"

namespace vornal::hostiletest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kRefusal[] = "msg=\"Forbidden due to lack of credentials\"";

// The count in a line's "held_back" pair, 0 when it has none.
uint64_t HeldBack(const std::string& line) {
  const size_t at = line.find(" held_back=");
  if (at == std::string::npos) return 0;
  const size_t start = at + 11;
  uint64_t count = 0;
  (void)absl::SimpleAtoi(line.substr(start, line.find(' ', start) - start), &count);
  return count;
}

class QuotasLogTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args) {
    api_ = std::make_unique<app::ApiProcess>(
        std::move(args), std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url()}});
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    port_ = api_->ListeningPort();
    ASSERT_NE(port_, 0);
  }

  testing::UserServiceFixture f_;
  std::unique_ptr<app::ApiProcess> api_;
  int port_ = 0;
};

// Ten thousand refused requests and a start-up with a 1 MiB host name, while nobody reads the
// process's standard error (a journal that stalled): every request is answered within a
// second, the refusals are counted in a few lines, and no line grows with the host name.
TEST_F(QuotasLogTest, AFloodAndAHugeHostNameNeitherFillNorBlockTheLog) {
  Start({});
  const std::string key = f_.NewUser("flood-owner").key;
  // From here on the test reads nothing from the process until the flood is over: its pipe
  // (64 KiB) is full after a few hundred lines.
  constexpr int kConnections = 4;
  constexpr int kPerConnection = 2500;
  std::atomic<int> answered{0};
  std::atomic<int> slow{0};
  std::atomic<int> failed{0};
  std::atomic<bool> flooding{true};
  std::vector<std::thread> attackers;
  for (int c = 0; c < kConnections; ++c) {
    attackers.emplace_back([&, this] {
      LoopbackHttp http("127.0.0.2", port_);
      for (int i = 0; i < kPerConnection; ++i) {
        const Clock::time_point asked = Clock::now();
        const HttpAnswer answer = http.Call("GET", "/v1/apiKeys");
        if (answer.status != 403) {
          ++failed;
          return;
        }
        if (Clock::now() - asked > std::chrono::seconds(1)) ++slow;
        ++answered;
      }
    });
  }
  int victim_requests = 0;
  int victim_slow = 0;
  int victim_failed = 0;
  std::thread victim([&, this] {
    LoopbackHttp http("127.0.0.3", port_);
    while (flooding.load()) {
      const Clock::time_point asked = Clock::now();
      const HttpAnswer answer = http.Call("GET", "/v1/apiKeys");
      ++victim_requests;
      if (answer.status != 403) ++victim_failed;
      if (Clock::now() - asked > std::chrono::seconds(1)) ++victim_slow;
      if (answer.status != 403) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  agent::v1::StartupRequest startup;
  startup.set_hostname(std::string(1 << 20, 'h'));
  startup.add_mac_addrs("f0:00:00:00:66:05");
  const Clock::time_point started_at = Clock::now();
  const auto started = testing::agentsim::SimulatedAgent(absl::StrCat("127.0.0.1:", port_), key)
                           .Startup(startup, absl::Seconds(10));
  const Clock::duration startup_took = Clock::now() - started_at;
  for (std::thread& attacker : attackers) attacker.join();
  const Clock::duration flood_took = Clock::now() - started_at;
  flooding = false;
  victim.join();

  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), kConnections * kPerConnection);
  EXPECT_EQ(slow.load(), 0);
  EXPECT_EQ(victim_failed, 0);
  EXPECT_EQ(victim_slow, 0);
  // A host name past its bound is refused before anything is stored or logged of it.
  EXPECT_EQ(started.status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_LT(startup_took, std::chrono::seconds(5));

  // Now the log is read again: every refusal is there, as a line or in a count, within a few
  // seconds (the counts of the last second come once it has passed).
  const uint64_t want = static_cast<uint64_t>(answered.load() + victim_requests);
  uint64_t told = 0;
  size_t refusal_lines = 0;
  const absl::Time deadline = absl::Now() + absl::Seconds(15);
  while (told < want && absl::Now() < deadline) {
    api_->ReadFor(absl::Milliseconds(200));
    told = 0;
    refusal_lines = 0;
    for (const std::string& line : api_->Lines()) {
      if (!absl::StrContains(line, kRefusal)) continue;
      ++refusal_lines;
      told += 1 + HeldBack(line);
      if (HeldBack(line) > 0 && !absl::StrContains(line, "level=warning")) {
        ADD_FAILURE() << "a count keeps its line's level: " << line;
      }
    }
  }
  // A summary line stands for itself and its held-back lines.
  EXPECT_GE(told, want);
  // A burst a second while the flood lasted (and the count of its last second), not a line per
  // request.
  const auto flood_secs = std::chrono::duration_cast<std::chrono::seconds>(flood_took).count();
  EXPECT_LE(refusal_lines, 10u * (flood_secs + 3)) << flood_secs << " s";
  for (const std::string& line : api_->Lines()) {
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 300);
  }
}

}  // namespace
}  // namespace vornal::hostiletest
