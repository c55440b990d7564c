// The vornal-api binary's metrics store under heavy use: a user alone queries and loads streams
// on every slot but the reserve, users loading it together leave another served at once, a
// user's queries past a cap take turns, a range query of too many points or with too large an
// answer answers as a store failure, a report of too many series is refused with a clear text,
// another user is served as before, and one owner's fleet reports unrefused at the defaults.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/testing/api_process.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/fixtures/delaying_proxy.h"
#include "tests/fixtures/servers.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/hostile/loopback_http.h"

namespace vornal::hostiletest {
namespace {

using Clock = std::chrono::steady_clock;
using ::testing::HasSubstr;

int VictoriaPort() {
  const std::string& url = testing::VictoriaUrl();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

agent::v1::StoreMetricsRequest Report(const std::string& agent_id, int series) {
  agent::v1::StoreMetricsRequest request;
  request.set_agent_id(agent_id);
  agent::v1::MetricFamily& family = *request.add_metric_families();
  family.set_name("quota_probe");
  family.set_field_type(agent::v1::GAUGE);
  for (int i = 0; i < series; ++i) {
    agent::v1::Metric& metric = *family.add_metrics();
    agent::v1::MetricLabelPair& label = *metric.add_labels();
    label.set_name("n");
    label.set_value(std::to_string(i));
    metric.mutable_gauge()->set_value(i);
  }
  return request;
}

// A metrics stream opened over HTTP/1.1 from the loopback address `source`, held open until the
// object is destroyed (the client then leaves).
class OpenStream {
 public:
  // Sends the request and waits up to `timeout` for the stream's first object.
  OpenStream(const std::string& source, int port, const std::string& path, const std::string& key,
             absl::Duration timeout) {
    const Clock::time_point asked = Clock::now();
    fd_ = ConnectFrom(source, port);
    if (fd_ < 0) {
      return;
    }
    const std::string request = absl::StrCat("GET ", path, " HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                                             "Authorization: Bearer ", key, "\r\n\r\n");
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return;
    }
    const Clock::time_point until = asked + absl::ToChronoNanoseconds(timeout);
    std::string got;
    for (;;) {
      const size_t head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos && got.find("}\n", head_end) != std::string::npos) {
        ok_ = got.starts_with("HTTP/1.1 200");
        first_object_ = Clock::now() - asked;
        return;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
      if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) return;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      got.append(buffer, static_cast<size_t>(n));
    }
  }
  ~OpenStream() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;

  // Whether the first object came (status 200) within the time-out.
  bool ok() const { return ok_; }
  Clock::duration first_object() const { return first_object_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  Clock::duration first_object_ = Clock::duration::max();
};

// How a caller loads the metrics store in the shares tests: range queries, or query streams
// whose every load is a query.
enum class Load { kRangeQueries, kQueryStreams };

struct LoadCase {
  const char* name;
  Load load;
};

constexpr LoadCase kLoadCases[] = {
    {"range queries", Load::kRangeQueries},
    {"query streams", Load::kQueryStreams},
};

class QuotasMetricsTest : public ::testing::Test {
 protected:
  void Start(const std::string& store_address, std::vector<std::string> args) {
    args.push_back("--metrics-store-url=victoriametrics://" + store_address + "/");
    api_ = std::make_unique<app::ApiProcess>(
        std::move(args), std::map<std::string, std::string>{{"MONGO_URL", f_.mongo_url()}});
    ASSERT_TRUE(api_->WaitUntilStarted()) << api_->Stderr();
    port_ = api_->ListeningPort();
    ASSERT_NE(port_, 0);
  }

  HttpAnswer RangeQuery(LoopbackHttp& http, const std::string& key, const std::string& range) {
    return http.Call("GET", "/v1/metricsQueryRange?query=quota_probe&" + range,
                     "Authorization: Bearer " + key);
  }

  // One call of `load` from `source` for `key`: a range query answered, or a query stream's
  // first object; how long it took, or nullopt when it failed or `timeout` passed.
  std::optional<Clock::duration> LoadOnce(Load load, const std::string& source,
                                          const std::string& key, absl::Duration timeout,
                                          std::unique_ptr<OpenStream>* held = nullptr) {
    const Clock::time_point asked = Clock::now();
    if (load == Load::kRangeQueries) {
      const int64_t now = absl::ToUnixSeconds(absl::Now());
      LoopbackHttp http(source, port_, timeout);
      if (RangeQuery(http, key, absl::StrCat("start=", now - 600, "&end=", now, "&step=60"))
              .status != 200) {
        return std::nullopt;
      }
      return Clock::now() - asked;
    }
    auto stream = std::make_unique<OpenStream>(
        source, port_, "/v1/metricsQueryStream?query=quota_probe&duration=1s", key, timeout);
    if (!stream->ok()) return std::nullopt;
    const Clock::duration took = stream->first_object();
    if (held != nullptr) *held = std::move(stream);
    return took;
  }

  testing::UserServiceFixture f_;
  std::unique_ptr<app::ApiProcess> api_;
  int port_ = 0;
};

// One user's queries against a slow store run two at a time; another user's query is answered
// within the store's own delay meanwhile.
TEST_F(QuotasMetricsTest, OneUsersQueriesTakeTurnsAndOthersAreServed) {
  testing::DelayingProxy store(VictoriaPort(), absl::Seconds(1));
  Start(absl::StrCat("127.0.0.1:", store.port()), {"--metrics-queries-per-user", "2"});
  const std::string hog = f_.NewUser("metrics-hog").key;
  const std::string other = f_.NewUser("metrics-other").key;
  const int64_t now = absl::ToUnixSeconds(absl::Now());
  const std::string range = absl::StrCat("start=", now - 600, "&end=", now, "&step=60");
  std::atomic<int> answered{0};
  std::vector<std::thread> hogs;
  for (int i = 0; i < 6; ++i) {
    hogs.emplace_back([&, this] {
      LoopbackHttp http("127.0.0.2", port_, absl::Seconds(20));
      if (RangeQuery(http, hog, range).status == 200) ++answered;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  LoopbackHttp http("127.0.0.3", port_, absl::Seconds(20));
  const Clock::time_point asked = Clock::now();
  const HttpAnswer answer = RangeQuery(http, other, range);
  const Clock::duration took = Clock::now() - asked;
  for (std::thread& t : hogs) t.join();
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "one delay of the store, not the hog's";
  EXPECT_EQ(answered.load(), 6);
  EXPECT_LE(store.most_awaited(), 3) << "two of the hog's at a time, and the other's";
}

// A user alone on the server runs ten queries of the store at once, or loads ten query streams
// at once: all of the process's query slots and load turns are theirs but the reserve.
TEST_F(QuotasMetricsTest, AUserAloneLoadsTheStoreOnEverySlotButTheReserve) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    testing::DelayingProxy store(VictoriaPort(), absl::Seconds(1));
    Start(absl::StrCat("127.0.0.1:", store.port()), {});
    const std::string key =
        f_.NewUser(absl::StrCat("metrics-alone-", static_cast<int>(c.load))).key;
    constexpr int kLoads = 10;
    std::atomic<int> served{0};
    std::vector<std::unique_ptr<OpenStream>> held(kLoads);
    std::vector<std::thread> callers;
    for (int i = 0; i < kLoads; ++i) {
      callers.emplace_back([&, i] {
        if (LoadOnce(c.load, "127.0.0.2", key, absl::Seconds(20), &held[i]).has_value()) ++served;
      });
    }
    for (std::thread& caller : callers) caller.join();
    EXPECT_EQ(served.load(), kLoads);
    EXPECT_GE(store.most_awaited(), kLoads) << "the user's loads waited for one another";
    held.clear();
    api_.reset();
  }
}

// Four users, each loading the store with more queries or streams than the process has slots
// or turns, leave a fifth user's query, or its stream's first object, to be served within a
// second of the store's own delay.
TEST_F(QuotasMetricsTest, UsersLoadingTheStoreTogetherLeaveAnotherServedAtOnce) {
  constexpr absl::Duration kDelay = absl::Seconds(1);
  constexpr int kAttackers = 4;
  constexpr int kLoadsEach = 20;
  const char* const kSources[kAttackers] = {"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.name);
    testing::DelayingProxy store(VictoriaPort(), kDelay);
    Start(absl::StrCat("127.0.0.1:", store.port()), {});
    std::vector<std::string> keys;
    for (int a = 0; a < kAttackers; ++a) {
      keys.push_back(
          f_.NewUser(absl::StrCat("metrics-load-", static_cast<int>(c.load), "-", a)).key);
    }
    const std::string victim =
        f_.NewUser(absl::StrCat("metrics-victim-", static_cast<int>(c.load))).key;

    std::atomic<bool> stop{false};
    std::atomic<int> loading{0};
    std::vector<std::thread> attackers;
    for (int a = 0; a < kAttackers; ++a) {
      for (int i = 0; i < kLoadsEach; ++i) {
        attackers.emplace_back([&, a] {
          if (c.load == Load::kQueryStreams) {
            // A stream loads once a period for as long as it is held.
            std::unique_ptr<OpenStream> stream;
            LoadOnce(c.load, kSources[a], keys[a], absl::Seconds(30), &stream);
            ++loading;
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return;
          }
          ++loading;
          while (!stop.load()) LoadOnce(c.load, kSources[a], keys[a], absl::Seconds(30));
        });
      }
    }
    // Every attacker loads, and the store holds at least as many of their loads as the
    // smallest process has load turns (16, less the reserve).
    const Clock::time_point filling = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < filling &&
           (loading.load() < kAttackers * kLoadsEach || store.most_awaited() < 14)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int probe = 0; probe < 3; ++probe) {
      SCOPED_TRACE(probe);
      const std::optional<Clock::duration> took =
          LoadOnce(c.load, "127.0.0.3", victim, absl::Seconds(20));
      ASSERT_TRUE(took.has_value());
      EXPECT_LT(*took, absl::ToChronoNanoseconds(kDelay + absl::Seconds(1)))
          << "the victim waited behind the attackers' loads";
    }
    stop = true;
    for (std::thread& attacker : attackers) attacker.join();
    api_.reset();
  }
}

// Range queries past the store's own point limit, and answers past the answer bound, answer as
// a store failure on both query APIs: 500 without the store's text. A range query of more
// points than the earlier bound of 11,000 is answered. A report past the series bound or the
// user's rate is refused with a text that says which; another user reports as before.
TEST_F(QuotasMetricsTest, QueriesAndReportsPastTheirBoundsAreRefusedClearly) {
  Start(testing::VictoriaUrl().substr(7),
        {"--metrics-max-series-per-report", "1000", "--metrics-series-per-user-per-sec", "60",
         "--metrics-max-answer-mib", "1"});
  const std::optional<std::string> prometheus_line =
      api_->WaitForLine("Listening for Prometheus via http on port ");
  ASSERT_TRUE(prometheus_line.has_value());
  const int prometheus_port =
      std::atoi(prometheus_line->substr(prometheus_line->find("on port ") + 8).c_str());
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("metrics-alice");
  const testing::UserServiceFixture::NewUserResult bob = f_.NewUser("metrics-bob");

  constexpr char kInternalError[] =
      "{\"errors\":[{\"title\":\"Internal Error\",\"detail\":\"An internal error has "
      "occurred\",\"status\":\"500\"}]}\n";
  constexpr char kPrometheusInternalError[] =
      "{\"error\":\"An internal error has occurred\",\"errorType\":\"Internal "
      "Error\",\"status\":\"error\"}\n";
  // Three series of 29,001 points: about 1.5 MB of answer, past the 1 MiB bound.
  const std::string kLargeAnswer =
      "vector(1)%20or%20label_replace(vector(2),%22a%22,%22b%22,%22%22,%22%22)%20or%20"
      "label_replace(vector(3),%22a%22,%22c%22,%22%22,%22%22)";
  struct Case {
    const char* name;
    std::string query;
    std::string range;
    int status;
  };
  const Case cases[] = {
      {"past the store's 30,000 points", "quota_probe", "start=1700000000&end=1700086400&step=1",
       500},
      {"past the earlier 11,000 points", "quota_probe", "start=1700000000&end=1700020000&step=1",
       200},
      {"within the bounds", "quota_probe", "start=1700000000&end=1700086400&step=60", 200},
      {"an answer past its bound", kLargeAnswer, "start=1700000000&end=1700029000&step=1", 500},
  };
  LoopbackHttp http("127.0.0.2", port_);
  LoopbackHttp prometheus("127.0.0.2", prometheus_port);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = "?query=" + c.query + "&" + c.range;
    const std::string authorization = "Authorization: Bearer " + alice.key;
    const HttpAnswer rest = http.Call("GET", "/v1/metricsQueryRange" + target, authorization);
    const HttpAnswer compatible =
        prometheus.Call("GET", "/api/v1/query_range" + target, authorization);
    EXPECT_EQ(rest.status, c.status) << rest.body;
    EXPECT_EQ(compatible.status, c.status) << compatible.body;
    if (c.status == 500) {
      EXPECT_EQ(rest.body, kInternalError);
      EXPECT_EQ(compatible.body, kPrometheusInternalError);
    }
  }

  const model::Device alices = f_.NewDeviceWithAgent("alice-node", alice.id);
  const model::Device bobs = f_.NewDeviceWithAgent("bob-node", bob.id);
  const std::string address = absl::StrCat("127.0.0.1:", port_);
  testing::agentsim::SimulatedAgent alice_agent(address, alice.key);
  testing::agentsim::SimulatedAgent bob_agent(address, bob.key);
  const auto too_big = alice_agent.StoreMetrics(Report(alices.agent_id, 1001));
  EXPECT_EQ(too_big.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(too_big.status.error_message(),
            "A metrics report of 1001 series is past the bound of 1000 series a report");
  // Ten seconds of the rate at once, then no more.
  const auto first = alice_agent.StoreMetrics(Report(alices.agent_id, 600));
  EXPECT_TRUE(first.status.ok()) << first.status.error_message();
  const auto second = alice_agent.StoreMetrics(Report(alices.agent_id, 600));
  EXPECT_EQ(second.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(second.status.error_message(),
            "Metrics of this user are coming faster than 60 series a second; try again later");
  const auto bobs_report = bob_agent.StoreMetrics(Report(bobs.agent_id, 600));
  EXPECT_TRUE(bobs_report.status.ok()) << bobs_report.status.error_message();
}

// With the default bounds, one owner's agents report at once what a fleet of 2,000 agents at
// 500 series sends in one period (twice the earlier bound's burst of 500,000 series), each
// report of a size the agent API allows, and none is refused.
TEST_F(QuotasMetricsTest, OneOwnersFleetReportsWithoutARefusalByDefault) {
  Start(testing::VictoriaUrl().substr(7), {});
  const testing::UserServiceFixture::NewUserResult owner = f_.NewUser("metrics-fleet");
  const model::Device node = f_.NewDeviceWithAgent("fleet-node", owner.id);
  testing::agentsim::SimulatedAgent agent(absl::StrCat("127.0.0.1:", port_), owner.key);
  const agent::v1::StoreMetricsRequest report = Report(node.agent_id, 20000);
  int refused = 0;
  std::string refusal;
  for (int i = 0; i < 50; ++i) {
    const auto stored = agent.StoreMetrics(report);
    if (!stored.status.ok()) {
      ++refused;
      refusal = stored.status.error_message();
    }
  }
  EXPECT_EQ(refused, 0) << refusal;
}

}  // namespace
}  // namespace vornal::hostiletest
