#ifndef VORNAL_TESTS_REST_REST_SERVER_H_
#define VORNAL_TESTS_REST_REST_SERVER_H_

// The REST endpoint as the composition root mounts it, over the user-service fixture, served by
// our HTTP server on loopback, and curl as the client.

#include <prometheus/registry.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/api/app/stores.h"
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"
#include "gtest/gtest.h"
#include "internal/http/http_server.h"
#include "internal/http/router.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"
#include "nlohmann/json.hpp"
#include "tests/fixtures/user_service_fixture.h"

namespace vornal::resttest {

inline constexpr char kSigningKey[] = "rest-test-signing-key-of-at-least-32-bytes";

// One answer as curl saw it; header names in lower case.
struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) > 0; }
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Runs curl with `args` (already quoted as needed) on `url` and parses its "-i" output.
Answer Curl(const std::string& url, const std::vector<std::string>& args = {},
            const std::string& body = "", bool send_body = false);

// Serves `router` on loopback until destroyed, with the REST gate's prefetch when given one (as
// the binary serves).
class LoopbackServer {
 public:
  explicit LoopbackServer(http::Router& router, http::RequestPrefetch prefetch = nullptr);
  ~LoopbackServer();
  std::string Url(const std::string& path) const;

 private:
  sched::WorkerPool pool_;
  std::unique_ptr<http::HttpServer> server_;
  int port_ = 0;
};

// Stores the endpoint uses in place of the fixture's (not owned; null: the fixture's), and
// GitHub's addresses (empty: GitHub's own).
struct RestServerOverrides {
  dao::UsersDAO* users_dao = nullptr;
  dao::TokensDAO* tokens_dao = nullptr;
  dao::LinkedAccountsDAO* linked_accounts_dao = nullptr;
  std::string github_web_url = "";
  std::string github_api_url = "";
};

// The endpoint and the Redfish facade on their own router and registry over one user-service
// fixture.
class RestServer {
 public:
  explicit RestServer(testing::UserServiceFixture& users);
  // The same endpoint over other Redis and MongoDB handles (for the health check).
  RestServer(testing::UserServiceFixture& users, redis::Client& redis, const mongo::Database& db);
  // The same endpoint over a metrics store (not owned; null: none configured).
  RestServer(testing::UserServiceFixture& users, dao::MetricsDAO* metrics);
  // The same endpoint with some of its parts replaced.
  RestServer(testing::UserServiceFixture& users, const RestServerOverrides& overrides);

  Answer Call(const std::string& method, const std::string& path,
              const std::string& authorization = "", const std::string& body = "",
              const std::vector<std::string>& extra = {});
  std::string Url(const std::string& path) const { return server_->Url(path); }
  prometheus::Registry& registry() { return registry_; }

  // A live access token for `user_id`, recorded in Redis for `ttl`.
  std::string AccessToken(const std::string& user_id);

 private:
  RestServer(testing::UserServiceFixture& users, redis::Client& redis, const mongo::Database& db,
             dao::MetricsDAO* metrics, const RestServerOverrides& overrides = {});

  testing::UserServiceFixture& users_;
  prometheus::Registry registry_;
  // The streams' timers and the readings' tasks, as the process has them.
  sched::TimerThread timers_;
  sched::WorkerPool worker_pool_;
  http::Router router_;
  std::unique_ptr<restendpoint::RestEndpoint> endpoint_;
  // The Redfish facade on the same router, as the composition root mounts it.
  std::unique_ptr<redfishendpoint::RedfishEndpoint> redfish_;
  std::unique_ptr<LoopbackServer> server_;
};

// The development servers' stores as a test beside a vornal-api binary reaches them (heartbeat
// 2 s, files up to 1 GiB), for the suites that start the binary itself.
struct BinaryStores {
  BinaryStores();

  const std::string mongo_url;
  prometheus::Registry registry;
  const std::unique_ptr<mongo::Database> db;
  const std::unique_ptr<redis::Client> redis;
  app::Stores stores;
};

// Imports `text` (Prometheus text format, with timestamps) into the shared VictoriaMetrics
// and flushes it, so that the next query sees it; a failure fails the test.
void ImportPrometheusText(const std::string& text);

// The answer's body as JSON; the discarded value when it is not JSON.
nlohmann::json BodyJson(const Answer& answer);

// The "id" members of a JSON list of records, in order; none when `list` is not an array.
std::vector<std::string> RecordIds(const nlohmann::json& list);

// A redis-server of the test's own, to stop while a client is attached.
class OwnRedis {
 public:
  OwnRedis();
  ~OwnRedis() { Stop(); }
  OwnRedis(const OwnRedis&) = delete;
  OwnRedis& operator=(const OwnRedis&) = delete;

  std::string Url() const;
  redis::Client& client() { return *client_; }
  // The server's process, for pausing it with SIGSTOP; 0 once stopped.
  pid_t pid() const { return pid_; }
  void Stop();

 private:
  int port_;
  pid_t pid_ = 0;
  std::unique_ptr<redis::Client> client_;
};

// A suite of REST tests over one user-service fixture and one REST server, made once for the
// suite. `Suite` is the suite's own class, so that each suite has a fixture of its own.
template <typename Suite>
class RestSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new testing::UserServiceFixture();
    server_ = new RestServer(*fixture_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete fixture_;
    fixture_ = nullptr;
  }

  static testing::UserServiceFixture& users() { return *fixture_; }
  static RestServer& rest() { return *server_; }

 private:
  static inline testing::UserServiceFixture* fixture_ = nullptr;
  static inline RestServer* server_ = nullptr;
};

}  // namespace vornal::resttest

#endif  // VORNAL_TESTS_REST_REST_SERVER_H_
