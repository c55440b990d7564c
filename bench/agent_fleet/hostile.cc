#include "bench/agent_fleet/hostile.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/agent_simulator/tunnel_session.h"
#include "tests/fixtures/delaying_proxy.h"
#include "tests/fixtures/servers.h"

namespace vornal::bench {
namespace {

using testing::agentsim::SimulatedAgent;
using testing::agentsim::SimulatedTunnel;
using testing::agentsim::TunnelKind;

class SlowMetrics : public HostileLoad {
 public:
  static constexpr int kStreams = 100;

  SlowMetrics() {
    const std::string& victoria = testing::VictoriaUrl();
    store_ = std::make_unique<testing::DelayingProxy>(
        std::stoi(victoria.substr(victoria.rfind(':') + 1)), absl::Seconds(2));
  }
  ~SlowMetrics() override { (void)Stop(); }

  std::vector<std::string> ServerArgs() const override {
    return {"--metrics-store-url", absl::StrCat("victoriametrics://127.0.0.1:", store_->port())};
  }

  void Start(int port, const std::string& api_key, const std::string& /*agent_id*/) override {
    const std::string url =
        absl::StrCat("http://127.0.0.1:", port, "/v1/metricsQueryStream?query=up&duration=1s");
    const std::string authorization = "Authorization: Bearer " + api_key;
    for (int i = 0; i < kStreams; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        execlp("curl", "curl", "-s", "-N", "--http2-prior-knowledge", "-o", "/dev/null", "-H",
               authorization.c_str(), url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) clients_.push_back(pid);
    }
  }

  std::string Stop() override {
    if (clients_.empty()) return "";
    for (const pid_t pid : clients_) kill(pid, SIGTERM);
    for (const pid_t pid : clients_) waitpid(pid, nullptr, 0);
    const size_t streams = clients_.size();
    clients_.clear();
    return absl::StrCat("hostile slow-metrics: ", streams,
                        " streams of one user, metrics store answers held 2 s, at most ",
                        store_->most_awaited(), " loads awaited at once");
  }

 private:
  std::unique_ptr<testing::DelayingProxy> store_;
  std::vector<pid_t> clients_;
};

class RedfishFlood : public HostileLoad {
 public:
  static constexpr int kTunnels = 64;
  // Reports queued on each tunnel per round, a round every 20 ms: 12,800 a second, more than
  // one server takes with the MongoDB development server, so that no tunnel's input runs dry,
  // and yet what waits in this process grows by well under a MiB a second.
  static constexpr int kReportsPerRound = 4;

  ~RedfishFlood() override { (void)Stop(); }

  void Start(int port, const std::string& api_key, const std::string& agent_id) override {
    agent_ = std::make_unique<SimulatedAgent>(absl::StrCat("127.0.0.1:", port), api_key);
    for (int i = 0; i < kTunnels; ++i) {
      tunnels_.push_back(agent_->OpenTunnel());
      tunnels_.back()->SetRecording(false);
      tunnels_.back()->Announce(agent_id);
    }
    pump_ = std::thread([this] {
      agent::v1::TunnelAgentToServer report;
      redfish::v1::ComputerSystem* system =
          report.mutable_get_redfish_computer_system_response()->mutable_computer_system();
      system->set_manufacturer("Flood");
      system->set_model("Every report");
      while (!stop_.load()) {
        for (std::unique_ptr<SimulatedTunnel>& tunnel : tunnels_) {
          for (int n = 0; n < kReportsPerRound; ++n) tunnel->Send(report);
        }
        sent_ += static_cast<long long>(kTunnels) * kReportsPerRound;
        absl::SleepFor(absl::Milliseconds(20));
      }
    });
  }

  std::string Stop() override {
    if (agent_ == nullptr) return "";
    stop_ = true;
    pump_.join();
    tunnels_.clear();
    agent_.reset();
    return absl::StrCat("hostile redfish-flood: ", kTunnels, " tunnels on one connection, ",
                        sent_.load(), " reports queued");
  }

 private:
  std::unique_ptr<SimulatedAgent> agent_;
  std::vector<std::unique_ptr<SimulatedTunnel>> tunnels_;
  std::thread pump_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> sent_{0};
};

}  // namespace

HostileMode ParseHostileMode(const std::string& name) {
  if (name == "slow-metrics") return HostileMode::kSlowMetrics;
  if (name == "redfish-flood") return HostileMode::kRedfishFlood;
  return HostileMode::kNone;
}

std::unique_ptr<HostileLoad> NewHostileLoad(HostileMode mode) {
  switch (mode) {
    case HostileMode::kSlowMetrics:
      return std::make_unique<SlowMetrics>();
    case HostileMode::kRedfishFlood:
      return std::make_unique<RedfishFlood>();
    case HostileMode::kNone:
      break;
  }
  return nullptr;
}

}  // namespace vornal::bench
