// Service-instance quotas under creates that run side by side in two vornal-api processes over
// one MongoDB database and one Redis, and a quota whose lock cannot be taken.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/service_instance_filter.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/model/service_instance.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

constexpr int kCreates = 20;

// A loopback HTTP/1.1 connection written and read as bytes.
class RawHttp {
 public:
  explicit RawHttp(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawHttp() {
    if (fd_ >= 0) close(fd_);
  }
  RawHttp(const RawHttp&) = delete;
  RawHttp& operator=(const RawHttp&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes) {
    EXPECT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes the connection, or what came within 20 s.
  std::string ReadAll() {
    std::string out;
    const absl::Time until = absl::Now() + absl::Seconds(20);
    while (absl::Now() < until) {
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
};

class QuotaBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    binary_ = new BinaryStores();
    for (app::ApiProcess*& api : apis_) {
      api = new app::ApiProcess({}, {{"MONGO_URL", binary_->mongo_url}});
      ASSERT_TRUE(api->WaitUntilStarted()) << api->Stderr();
    }
    for (int i = 0; i < 2; ++i) {
      ports_[i] = apis_[i]->ListeningPort();
      ASSERT_GT(ports_[i], 0) << apis_[i]->Stderr();
    }
  }
  static void TearDownTestSuite() {
    for (app::ApiProcess*& api : apis_) delete api;
    delete binary_;
  }

  static app::Stores& stores() { return binary_->stores; }

  // A confirmed account with an API key; answers "Bearer <key>".
  static std::string PutUser(model::User& user) {
    user.username = absl::StrCat("quota-", ++users_made_, "-", ::getpid());
    user.email = user.username + "@example.com";
    user.first = "Quo";
    user.last = "Ta";
    user.email_confirmed = true;
    EXPECT_TRUE(stores().users_dao->Create(user).ok());
    model::ApiKey key;
    key.description = "quota";
    key.created_by_user_id = user.id;
    EXPECT_TRUE(stores().api_keys_dao->Create(key).ok());
    return "Bearer " + key.key;
  }

  // A free, visible plan of `service` with `quota` in its metadata.
  static model::Plan PutPlan(const model::Service& service, const std::string& quota) {
    model::Plan plan;
    plan.name = "limited";
    plan.service_id = service.id;
    plan.visible = true;
    plan.free = true;
    plan.metadata[quota] = 1;
    EXPECT_TRUE(stores().plans_dao->Create(plan).ok());
    return plan;
  }

  static model::Service PutService() {
    model::Service service;
    service.name = absl::StrCat("quota-svc-", ++users_made_, "-", ::getpid());
    service.visible = true;
    EXPECT_TRUE(stores().services_dao->Create(service).ok());
    return service;
  }

  // A create as HTTP/1.1 bytes that end the connection after the answer.
  static std::string CreateRequest(const std::string& auth, const std::string& plan_id) {
    const std::string body = nlohmann::json{{"serviceInstance", {{"plan", plan_id}}}}.dump();
    return absl::StrCat("POST /v1/serviceInstances HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                        "Authorization: ", auth, "\r\nContent-Type: application/json\r\n",
                        "Content-Length: ", body.size(), "\r\nConnection: close\r\n\r\n", body);
  }

  static Answer Create(int port, const std::string& auth, const std::string& plan_id) {
    return Curl(
        absl::StrCat("http://127.0.0.1:", port, "/v1/serviceInstances"),
        {"-X POST", "-H 'Authorization: " + auth + "'", "-H 'Content-Type: application/json'"},
        nlohmann::json{{"serviceInstance", {{"plan", plan_id}}}}.dump(), true);
  }

  static size_t LiveInstances(const std::string& user_id, const std::string& service_id) {
    dao::ServiceInstanceFilter filter;
    filter.user_id = user_id;
    filter.service_id = service_id;
    return stores().service_instances_dao->FindAllWhere(filter).value().size();
  }

  static inline BinaryStores* binary_ = nullptr;
  static inline app::ApiProcess* apis_[2] = {nullptr, nullptr};
  static inline int ports_[2] = {0, 0};
  static inline int users_made_ = 0;
};

// Twenty creates at once, alternating between the two processes, against a quota of one: one
// instance is stored and every other create is refused by the quota. The service's quota holds
// across its plans too: the creates alternate between two plans of one service.
TEST_F(QuotaBinaryTest, ParallelCreatesAcrossProcessesPassNoQuota) {
  struct Case {
    std::string name, quota, refusal;
    int plans;
  };
  const std::vector<Case> cases = {
      {"maxPlanInstances", "maxPlanInstances",
       "only allows provisioning up to 1 instances of the current plan", 1},
      {"maxServiceInstances over two plans", "maxServiceInstances",
       "only allows provisioning up to 1 instances", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::User user;
    const std::string auth = PutUser(user);
    const model::Service service = PutService();
    std::vector<model::Plan> plans;
    for (int i = 0; i < c.plans; ++i) plans.push_back(PutPlan(service, c.quota));

    // Every connection is open before the first request goes out, and the requests go out in
    // one burst: the creates overlap in both processes.
    std::vector<std::unique_ptr<RawHttp>> connections;
    for (int i = 0; i < kCreates; ++i) {
      connections.push_back(std::make_unique<RawHttp>(ports_[i % 2]));
      ASSERT_TRUE(connections.back()->connected());
    }
    for (int i = 0; i < kCreates; ++i) {
      connections[i]->Send(CreateRequest(auth, plans[(i / 2) % plans.size()].id));
    }

    int created = 0;
    int refused = 0;
    for (const std::unique_ptr<RawHttp>& connection : connections) {
      const std::string answer = connection->ReadAll();
      if (answer.starts_with("HTTP/1.1 201")) {
        ++created;
      } else if (answer.starts_with("HTTP/1.1 400") && absl::StrContains(answer, c.refusal)) {
        ++refused;
      } else {
        ADD_FAILURE() << answer;
      }
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(refused, kCreates - 1);
    EXPECT_EQ(LiveInstances(user.id, service.id), 1u);
  }
}

// A quota is counted under a lock in Redis; when Redis refuses the lock's write (its memory is
// full, while reads such as the gate's still pass) the create is refused with that failure
// and stores nothing.
TEST_F(QuotaBinaryTest, ACreateWhoseQuotaLockFailsIsRefused) {
  OwnRedis redis;
  app::ApiProcess api({}, {{"MONGO_URL", binary_->mongo_url}, {"REDIS_URL", redis.Url()}});
  ASSERT_TRUE(api.WaitUntilStarted()) << api.Stderr();
  const int port = api.ListeningPort();
  ASSERT_GT(port, 0) << api.Stderr();
  model::User user;
  const std::string auth = PutUser(user);
  const model::Service service = PutService();
  const model::Plan plan = PutPlan(service, "maxPlanInstances");
  ASSERT_TRUE(redis.client().Do({"CONFIG", "SET", "maxmemory-policy", "noeviction"}).ok());
  ASSERT_TRUE(redis.client().Do({"CONFIG", "SET", "maxmemory", "1"}).ok());

  const Answer refused = Create(port, auth, plan.id);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_TRUE(absl::StrContains(refused.body, "Failed checking the service instance quotas"))
      << refused.body;
  EXPECT_EQ(LiveInstances(user.id, service.id), 0u);
}

}  // namespace
}  // namespace vornal::resttest
