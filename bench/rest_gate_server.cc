// The REST routes for bench/rest_get.sh, on the MongoDB development server and redis-server
// (started through tests/fixtures/servers.h) with the stores as the composition root wires
// them. Prints "listening on <port>", "token <bearer access token>", "redis <url>" and, in endpoint
// mode, "chassis <id>" of a chassis the token's user owns directly, in binary mode "basic <the
// Basic credential of the same user>"; then serves until killed.
//
//   rest_gate_server gate       the "/v1" sub-router as the endpoint mounts it (request-duration
//                               histogram, then the credential gate) with one route
//                               "/v1/bench" answering a fixed 16-byte JSON body
//   rest_gate_server endpoint   the whole REST endpoint over the real user service
//   rest_gate_server binary     the vornal-api binary of the build tree (VORNAL_BINARY_DIR) on the
//                               same servers; stops it on SIGTERM or SIGINT

#include <prometheus/registry.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/metrics_middleware.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/testing/api_process.h"
#include "internal/http/http_server.h"
#include "internal/http/listener.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"
#include "pkg/password/password.h"
#include "tests/fixtures/servers.h"
#include "tests/fixtures/user_service_fixture.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal {
namespace {

constexpr char kSigningKey[] = "bench-signing-key-of-at-least-32-bytes";
constexpr char kBenchPassword[] = "bench-password";

int Run(bool whole_endpoint) {
  testing::UserServiceFixture f;
  const std::string user = f.NewUser("bench").id;
  model::Token claims;
  claims.user_id = user;
  claims.id = testing::RedisKeyPrefix();
  claims.expires_at = absl::ToUnixSeconds(absl::Now() + absl::Hours(1));
  const std::string token = model::SignToken(claims, kSigningKey).value();
  if (!f.stores()
           .tokens_dao
           ->CreateTokenAndRefreshToken(token, token + ".r", absl::Hours(1), absl::Hours(2))
           .ok()) {
    std::fprintf(stderr, "cannot record the token\n");
    return 1;
  }
  app::Stores& stores = f.stores();
  const restendpoint::AuthorizationMiddleware gate(*stores.api_keys_dao, *stores.tokens_dao,
                                                   *stores.users_dao, kSigningKey);
  prometheus::Registry registry;
  sched::TimerThread timers;
  sched::WorkerPool readings_pool;
  http::Router router;
  std::unique_ptr<restendpoint::RestEndpoint> endpoint;
  std::unique_ptr<restendpoint::RequestDurationMetrics> durations;
  std::string chassis_id;
  if (whole_endpoint) {
    endpoint = restendpoint::RestEndpoint::New({.api_keys_dao = *stores.api_keys_dao,
                                                .tokens_dao = *stores.tokens_dao,
                                                .users_dao = *stores.users_dao,
                                                .redis_client = f.redis(),
                                                .mongo_database = f.db(),
                                                .user_grpc_server = f.service(),
                                                .authorization = gate,
                                                .server_metrics = registry,
                                                .agent_grpc_server = f.agent_service(),
                                                .state_dao = *stores.state_dao,
                                                .metrics_dao = nullptr,
                                                .timers = timers,
                                                .worker_pool = readings_pool},
                                               router);
    chassis_id = usergrpcservertest::PutChassis(f, {.name = "rack", .owner_user = user}).id;
  } else {
    durations = std::make_unique<restendpoint::RequestDurationMetrics>(registry);
    http::Router& v1 = router.PathPrefix("/v1");
    v1.Use([&durations](http::Handler next) { return durations->Middleware(std::move(next)); });
    v1.Use([&gate](http::Handler next) { return gate.Middleware(std::move(next)); });
    // A fixed answer waits for nothing: once its token look-up is back, it is served on the
    // connection's I/O thread, as any route declared so.
    v1.Handle("/bench",
              [](http::Request&, http::ResponseWriter& writer) {
                writer.Header().Set("Content-Type", "application/json");
                (void)writer.Write("{\"hello\":\"you\"}\n");
              })
        .Methods({"GET"})
        .NonBlocking();
  }
  sched::WorkerPool pool;
  // As the binary's server: the gate's token look-up starts on the I/O threads.
  http::HttpServer::Options options;
  options.prefetch = gate.Prefetch();
  options.non_blocking_route = router.AsNonBlockingRoute();
  http::HttpServer server(router.AsHandler(), pool, options);
  std::unique_ptr<http::Listener> listener = http::newListener(0).value();
  const int port = listener->Port();
  if (!server.Serve(std::move(listener)).ok()) return 1;
  std::printf("listening on %d\ntoken %s\nredis %s\n", port, token.c_str(),
              testing::RedisUrl().c_str());
  if (!chassis_id.empty()) std::printf("chassis %s\n", chassis_id.c_str());
  std::fflush(stdout);
  pause();
  return 0;
}

// The vornal-api binary itself (VORNAL_BINARY_DIR names the build tree) on the development
// servers, with an access token of a stored user signed with the binary's key. Runs until
// SIGTERM or SIGINT, then stops the binary.
int RunBinary() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string mongo_url = testing::MongoUrlForTest();
  prometheus::Registry registry;
  std::unique_ptr<mongo::Database> db =
      mongo::ConnectMongoDatabase(*mongo::ParseMongoUrl(mongo_url), registry).value();
  std::unique_ptr<redis::Client> redis =
      redis::Client::Create(*redis::ParseRedisUrl(testing::RedisUrl())).value();
  app::Stores stores = app::NewStores(*db, *redis, 5, std::uint64_t{1} << 30);
  model::User user;
  user.email = "bench@example.com";
  user.username = user.email;
  // Basic credentials need a confirmed account with a password.
  user.email_confirmed = true;
  const std::string hash = password::HashPassword(kBenchPassword).value();
  user.password.assign(hash.begin(), hash.end());
  if (!stores.users_dao->Create(user).ok()) return 1;
  model::Token claims;
  claims.user_id = user.id;
  claims.id = testing::RedisKeyPrefix();
  claims.expires_at = absl::ToUnixSeconds(absl::Now() + absl::Hours(1));
  const std::string token =
      model::SignToken(claims, app::BaseEnv().at("TOKEN_SIGNING_KEY")).value();
  if (!stores.tokens_dao
           ->CreateTokenAndRefreshToken(token, token + ".r", absl::Hours(1), absl::Hours(2))
           .ok()) {
    return 1;
  }
  app::ApiProcess api({}, {{"MONGO_URL", mongo_url}});
  if (!api.WaitUntilStarted()) {
    std::fprintf(stderr, "%s\n", api.Stderr().c_str());
    return 1;
  }
  std::printf("listening on %d\ntoken %s\nbasic %s\nredis %s\n", api.ListeningPort(), token.c_str(),
              absl::Base64Escape(absl::StrCat(user.username, ":", kBenchPassword)).c_str(),
              testing::RedisUrl().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

}  // namespace
}  // namespace vornal

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "gate";
  if (mode == "binary") return vornal::RunBinary();
  if (mode != "gate" && mode != "endpoint") {
    std::fprintf(stderr, "usage: rest_gate_server gate|endpoint|binary\n");
    return 2;
  }
  return vornal::Run(mode == "endpoint");
}
