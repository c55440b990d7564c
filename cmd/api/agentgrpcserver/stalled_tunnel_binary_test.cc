// Agent tunnels whose agent stops reading (an answer window of 0), over raw HTTP/2 against a
// vornal-api binary: what they cost the server, and how each end of such a tunnel (half-close,
// reset, write time-out) reaches the stream while it is stuck in a send.

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/agentgrpcserver/testing/tunnel_support.h"
#include "cmd/api/agentgrpcserver/tunnel_errors.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/http/h2_test_client.h"
#include "vornal/agent/v1/tunnel.pb.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;

// Threads of process `pid` (the Threads line of /proc/<pid>/status), -1 when unreadable.
int ThreadsOf(pid_t pid) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    int threads;
    if (line.starts_with("Threads:") && absl::SimpleAtoi(line.substr(8), &threads)) return threads;
  }
  return -1;
}

// One gRPC message frame.
std::string Framed(const agent::v1::TunnelAgentToServer& message) {
  const std::string payload = message.SerializeAsString();
  const auto size = static_cast<uint32_t>(payload.size());
  std::string frame = {'\0', static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size)};
  return frame + payload;
}

// An agent's tunnel on a connection of its own whose answer window starts closed and opens only
// when the test says so: the server can send it no message until then.
class StalledTunnel {
 public:
  StalledTunnel(int port, const std::string& api_key)
      : client_(static_cast<uint16_t>(port), {.initial_window = 0, .manual_window = true}) {
    id_ = client_.RequestWithFields("POST", "/vornal.agent.v1.Agent/Tunnel",
                                    {{"content-type", "application/grpc"},
                                     {"te", "trailers"},
                                     {"authorization", "Bearer " + api_key}},
                                    /*end_stream=*/false);
  }

  void Announce(const std::string& agent_id) {
    agent::v1::TunnelAgentToServer announce;
    announce.set_id(1);
    announce.mutable_set_agent_id_request()->set_agent_id(agent_id);
    client_.SendData(id_, Framed(announce), false);
  }
  // `n` requests, each of which the server answers; with `end`, the agent's half-close after.
  void Requests(int n, bool end = false) {
    std::string bytes;
    for (int i = 0; i < n; ++i) {
      agent::v1::TunnelAgentToServer noop;
      noop.set_id(100 + i);
      noop.mutable_noop_request();
      bytes += Framed(noop);
    }
    client_.SendData(id_, bytes, end);
  }
  void HalfClose() { client_.SendData(id_, "", true); }
  void Reset() { client_.Reset(id_); }
  void OpenWindow(int32_t bytes) { client_.OpenWindow(id_, bytes); }

  // Runs the connection's I/O (SETTINGS acknowledged, frames taken in) for `ms`.
  void Pump(int ms) { client_.RunFor(ms); }
  // Runs I/O until the server ended the stream or `timeout` passed; whether it ended.
  bool WaitEnded(absl::Duration timeout) {
    const absl::Time deadline = absl::Now() + timeout;
    while (!Ended() && absl::Now() < deadline) client_.RunFor(50);
    return Ended();
  }
  bool Ended() { return client_.stream(id_).closed || client_.eof(); }
  http::H2TestClient::Stream& stream() { return client_.stream(id_); }

 private:
  http::H2TestClient client_;
  int32_t id_ = 0;
};

// Binaries with H = 2 (a ping every second) on the fixture's database and the shared Redis.
class StalledTunnelTest : public ::testing::Test {
 protected:
  StalledTunnelTest() : f_(2) {}

  void SetUp() override {
    f_.SeedDefaultSubscription();
    alice_ = f_.NewUser("alice");
    key_ = f_.NewApiKey(alice_);
  }

  std::unique_ptr<app::ApiProcess> StartBinary(int write_timeout_secs) {
    auto api = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--device-online-heartbeat-secs", "2", "--write-timeout-secs",
                                 absl::StrCat(write_timeout_secs)},
        std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url}});
    EXPECT_TRUE(api->WaitUntilStarted()) << api->Stderr();
    return api;
  }

  // A tunnel that announced a fresh agent of alice's and is stuck in a send: the agent's
  // outbox brought it more than the stream's send buffer holds, and the agent reads nothing.
  std::unique_ptr<StalledTunnel> StuckTunnel(app::ApiProcess& api, std::string* agent_id_out) {
    const std::string agent_id = mongo::NewRecordID();
    f_.NewDevice(alice_, {}, agent_id);
    auto tunnel = std::make_unique<StalledTunnel>(api.ListeningPort(), key_);
    tunnel->Announce(agent_id);
    tunnel->Pump(20);
    EXPECT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, agent_id));
    agent::v1::TunnelServerToAgent big;
    big.set_id(7);
    big.mutable_run_lambda_request()->set_lambda_id(std::string(100 * 1024, 'l'));
    const std::string json = *agent::v1::TunnelEnvelopeToJson(big);
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(f_.redis->Publish(TunnelOutboxChannel(agent_id), json).ok());
    }
    if (agent_id_out != nullptr) *agent_id_out = agent_id;
    return tunnel;
  }

  ServiceFixture f_;
  std::string alice_, key_;
};

TEST_F(StalledTunnelTest, AgentsThatStopReadingHoldNoThread) {
  constexpr int kTunnels = 50;
  const std::unique_ptr<app::ApiProcess> api = StartBinary(60);
  std::vector<std::unique_ptr<StalledTunnel>> tunnels;
  // One tunnel first, so that the pools' first threads are counted before.
  tunnels.push_back(StuckTunnel(*api, nullptr));
  tunnels.back()->Pump(500);
  const int before = ThreadsOf(api->pid());
  for (int i = 1; i < kTunnels; ++i) {
    tunnels.push_back(StuckTunnel(*api, nullptr));
    // Their answers pile up behind the outbox's messages.
    tunnels.back()->Requests(100);
  }
  // Three heartbeat periods: each tunnel's ping waits behind its stuck send.
  int most = 0;
  const absl::Time until = absl::Now() + absl::Seconds(3);
  while (absl::Now() < until) {
    for (auto& tunnel : tunnels) tunnel->Pump(2);
    most = std::max(most, ThreadsOf(api->pid()));
    absl::SleepFor(absl::Milliseconds(100));
  }
  for (auto& tunnel : tunnels) EXPECT_FALSE(tunnel->Ended()) << "the tunnels stay open";
  EXPECT_LE(most, before + kTunnels / 2)
      << "threads before: " << before << "; a non-reading agent costs none";
}

// Each end of a tunnel stuck in a send ends the call at once, long before the write time-out.
TEST_F(StalledTunnelTest, EveryEndOfAStuckTunnelEndsItAtOnce) {
  struct Case {
    const char* name;
    void (*end)(StalledTunnel&);
  };
  const Case cases[] = {
      {"the agent half-closes", [](StalledTunnel& t) { t.HalfClose(); }},
      {"the agent resets the stream", [](StalledTunnel& t) { t.Reset(); }},
  };
  const std::unique_ptr<app::ApiProcess> api = StartBinary(30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string agent_id;
    std::unique_ptr<StalledTunnel> tunnel = StuckTunnel(*api, &agent_id);
    // A heartbeat tick or two with the send stuck.
    tunnel->Pump(1500);
    ASSERT_FALSE(tunnel->Ended());
    const absl::Time start = absl::Now();
    c.end(*tunnel);
    tunnel->Pump(20);
    // The tunnel's end: its outbox subscription and its online mark's renewals stop, and the
    // stream (when the agent did not reset it) is ended by the server.
    EXPECT_TRUE(testing::WaitForOutboxSubscribers(*f_.redis, agent_id, 0, absl::Seconds(3)));
    EXPECT_TRUE(tunnel->WaitEnded(absl::Seconds(3)));
    EXPECT_LT(absl::Now() - start, absl::Seconds(3));
  }
}

TEST_F(StalledTunnelTest, AnAgentThatOpensItsWindowAByteAtATimeIsResetAfterTheWriteTimeout) {
  const std::unique_ptr<app::ApiProcess> api = StartBinary(2);
  StalledTunnel tunnel(api->ListeningPort(), key_);
  // Answers of some 2 KB wait for the window.
  tunnel.Requests(100);
  tunnel.Pump(200);
  const absl::Time start = absl::Now();
  while (!tunnel.Ended() && absl::Now() - start < absl::Seconds(8)) {
    tunnel.OpenWindow(1);
    tunnel.Pump(100);
  }
  ASSERT_TRUE(tunnel.Ended()) << "still open after " << absl::Now() - start;
  EXPECT_EQ(tunnel.stream().close_error, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_GT(tunnel.stream().body.size(), 0u) << "bytes did leave";
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
}

}  // namespace
}  // namespace vornal::agentgrpcserver
