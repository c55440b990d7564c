// The scale of metric streams on one vornal-api binary with a real VictoriaMetrics: a hundred
// device streams of one second each, open at once.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"
#include "tests/rest/stream_client.h"

namespace vornal::resttest {
namespace {

// The vornal-api child of this test process (the only one this test starts), or 0.
pid_t ChildApiProcess() {
  pid_t found = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* entry = readdir(proc)) {
    int pid = 0;
    if (!absl::SimpleAtoi(entry->d_name, &pid)) continue;
    std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
    std::string line;
    std::string name;
    int parent = 0;
    while (std::getline(status, line)) {
      if (absl::StartsWith(line, "Name:"))
        name = std::string(absl::StripAsciiWhitespace(line.substr(5)));
      if (absl::StartsWith(line, "PPid:"))
        (void)absl::SimpleAtoi(absl::StripAsciiWhitespace(line.substr(5)), &parent);
    }
    if (name == "vornal-api" && parent == getpid()) found = pid;
  }
  closedir(proc);
  return found;
}

int ThreadCount(pid_t pid) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    int threads = 0;
    if (absl::StartsWith(line, "Threads:") &&
        absl::SimpleAtoi(absl::StripAsciiWhitespace(line.substr(8)), &threads)) {
      return threads;
    }
  }
  return -1;
}

// The sample count of the binary's request-duration histogram for `route`.
double RouteCount(const std::string& url, const std::string& authorization,
                  const std::string& route) {
  const Answer metrics = Curl(url, {"-H 'Authorization: " + authorization + "'"});
  const std::string prefix = "http_request_duration_secs_count{path=\"" + route + "\"} ";
  const size_t at = metrics.body.find(prefix);
  if (at == std::string::npos) return 0;
  double count = 0;
  const size_t end = metrics.body.find('\n', at);
  (void)absl::SimpleAtod(metrics.body.substr(at + prefix.size(), end - at - prefix.size()), &count);
  return count;
}

// The stores of the test's database and a user with an API key of its own.
struct Tenant {
  prometheus::Registry registry;
  std::unique_ptr<mongo::Database> db;
  std::unique_ptr<redis::Client> redis;
  app::Stores stores;
  model::User user;
  std::string authorization;
};

void MakeTenant(const std::string& mongo_url, const std::string& label, Tenant* tenant) {
  tenant->db = *mongo::ConnectMongoDatabase(*mongo::ParseMongoUrl(mongo_url), tenant->registry);
  tenant->redis = *redis::Client::Create(*redis::ParseRedisUrl(testing::RedisUrl()));
  tenant->stores = app::NewStores(*tenant->db, *tenant->redis, 2, std::uint64_t{1} << 30);
  tenant->user.email = absl::StrCat(label, "-", testing::UniqueDatabaseName(), "@example.com");
  tenant->user.username = tenant->user.email;
  ASSERT_TRUE(tenant->stores.users_dao->Create(tenant->user).ok());
  model::ApiKey key;
  key.description = label;
  key.created_by_user_id = tenant->user.id;
  ASSERT_TRUE(tenant->stores.api_keys_dao->Create(key).ok());
  tenant->authorization = "Bearer " + key.key;
}

TEST(MetricStreamsScale, AHundredOneSecondStreamsEachGetAnObjectEverySecond) {
  // A timing bound at scale: a sanitizer build runs several times slower.
  if (std::getenv("VORNAL_TEST_SANITIZER") != nullptr) GTEST_SKIP() << "under a sanitizer";
  constexpr int kStreams = 100;
  constexpr int kSeconds = 10;
  const std::string mongo_url = testing::MongoUrlForTest();
  Tenant tenant;
  ASSERT_NO_FATAL_FAILURE(MakeTenant(mongo_url, "scale", &tenant));
  app::Stores& stores = tenant.stores;
  const model::User& user = tenant.user;
  const std::string& authorization = tenant.authorization;
  std::vector<std::string> devices;
  for (int i = 0; i < kStreams; ++i) {
    model::Device device;
    device.name = absl::StrCat("scale-", i);
    device.owner_user_id = user.id;
    device.created_by_user_id = user.id;
    ASSERT_TRUE(stores.devices_dao->Create(device).ok());
    devices.push_back(device.id);
  }

  const std::string victoria = testing::VictoriaUrl();
  app::ApiProcess api({"--device-online-heartbeat-secs", "2", "--metrics-store-url",
                       "victoriametrics://" + victoria.substr(victoria.find("://") + 3)},
                      {{"MONGO_URL", mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const std::string base = absl::StrCat("http://127.0.0.1:", api.ListeningPort());
  const pid_t pid = ChildApiProcess();
  ASSERT_NE(pid, 0);
  const int threads_before = ThreadCount(pid);

  std::vector<std::unique_ptr<StreamClient>> clients;
  for (const std::string& id : devices) {
    clients.push_back(std::make_unique<StreamClient>(
        base + "/v1/devices/" + id + "/metricsStream?duration=1s", authorization));
  }
  int threads_most = threads_before;
  const absl::Time until = absl::Now() + absl::Seconds(kSeconds + 1);
  while (absl::Now() < until) {
    threads_most = std::max(threads_most, ThreadCount(pid));
    absl::SleepFor(absl::Milliseconds(200));
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(devices[i]);
    EXPECT_EQ(clients[i]->status(), 200);
    const std::vector<StreamLine> lines = clients[i]->Lines();
    // A load that outlasts its period costs that stream a tick (the next follows at once, never
    // a burst), and on a loaded 2-core machine a few of the hundred do; a stream that stalled
    // falls far short and leaves a gap that the bound below catches.
    EXPECT_GE(lines.size(), static_cast<size_t>(kSeconds - 3)) << "an object every second";
    for (size_t j = 1; j < lines.size(); ++j) {
      // A gap past the period is a load that took longer, followed at once by the next: on a
      // loaded 2-core machine, with a hundred streams loading at once, one load may take over two
      // seconds. A stream that stalled leaves a gap of many periods.
      EXPECT_LT(lines[j].arrived - lines[j - 1].arrived, std::chrono::seconds(4));
    }
  }
  ::testing::Test::RecordProperty("thread_growth", threads_most - threads_before);
  // One task per stream, plus at most the four reading tasks of each load in flight.
  EXPECT_LE(threads_most - threads_before, kStreams + 4 * kStreams);

  const std::string route = "/v1/devices/{id}/metricsStream";
  const double ended_before = RouteCount(base + "/v1/metrics", authorization, route);
  for (std::unique_ptr<StreamClient>& client : clients) client->Close();
  const absl::Time deadline = absl::Now() + absl::Seconds(1);
  double ended = ended_before;
  while (absl::Now() < deadline && ended < ended_before + kStreams) {
    absl::SleepFor(absl::Milliseconds(50));
    ended = RouteCount(base + "/v1/metrics", authorization, route);
  }
  EXPECT_EQ(ended, ended_before + kStreams) << "every stream ended within a second of its client";
}

// Opens a tunnel call with a 1 s deadline whose agent sends nothing for `silent_secs`; the
// server's deadline timer ends it, else the agent's end of sending does. The caller closes it.
FILE* OpenSilentTunnelCall(const std::string& base, const std::string& authorization,
                           int silent_secs) {
  const std::string command =
      absl::StrCat("sleep ", silent_secs,
                   " | curl -sS --max-time 20 --http2-prior-knowledge -X POST -T - -o /dev/null "
                   "-H 'content-type: application/grpc' -H 'te: trailers' -H 'grpc-timeout: 1S' "
                   "-H 'authorization: ",
                   authorization, "' ", base, "/vornal.agent.v1.Agent/Tunnel");
  return popen(command.c_str(), "r");
}

// A period too long for the clock must not stop the process's one timer thread: the stream
// sends its first object and then nothing, while a 1 s stream beside it keeps its period and a
// gRPC deadline still ends its call on time.
TEST(MetricStreamsScale, TheLongestPeriodStopsNoTimerOfTheProcess) {
  const std::string mongo_url = testing::MongoUrlForTest();
  Tenant tenant;
  ASSERT_NO_FATAL_FAILURE(MakeTenant(mongo_url, "longest", &tenant));
  const std::string& authorization = tenant.authorization;

  const std::string victoria = testing::VictoriaUrl();
  // At trace level the end of a tunnel call is logged.
  app::ApiProcess api({"--trace", "--metrics-store-url",
                       "victoriametrics://" + victoria.substr(victoria.find("://") + 3)},
                      {{"MONGO_URL", mongo_url}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const std::string base = absl::StrCat("http://127.0.0.1:", api.ListeningPort());

  StreamClient longest(base + "/v1/dashboards/1/metricsStream?duration=9223372036854775807ns",
                       authorization);
  ASSERT_TRUE(longest.WaitForLines(1, absl::Seconds(10))) << longest.status();
  StreamClient beside(base + "/v1/dashboards/1/metricsStream?duration=1s", authorization);
  ASSERT_TRUE(beside.WaitForLines(1, absl::Seconds(10))) << beside.status();

  const auto called = std::chrono::steady_clock::now();
  FILE* call = OpenSilentTunnelCall(base, authorization, 5);
  ASSERT_NE(call, nullptr);
  const std::optional<std::string> ended = api.WaitForLine("Tunnel() terminating");
  const auto took = std::chrono::steady_clock::now() - called;
  pclose(call);
  EXPECT_TRUE(ended.has_value()) << api.Stderr();
  EXPECT_GT(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(3)) << "the deadline's timer did not fire";
  api.ReadFor(absl::Seconds(1));

  EXPECT_EQ(longest.Lines().size(), 1u) << "only the first object";
  const std::vector<StreamLine> lines = beside.Lines();
  EXPECT_GE(lines.size(), 5u) << "the 1 s stream kept its period";
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_LT(lines[i].arrived - lines[i - 1].arrived, std::chrono::milliseconds(2500));
  }
}

}  // namespace
}  // namespace vornal::resttest
