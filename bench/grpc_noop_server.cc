// vornal-api's gRPC layer serving vornal.user.v1.User/Noop on the HTTP core, as the process
// mounts it (router prefix, authorizing interceptors), for bench/grpc_noop.sh. The
// interceptor accepts one fixed bearer key instead of looking keys up in a store.
//
//   grpc_noop_server --port N [--http2-idle-timeout-secs S]
//
// It also answers GET /hello with a short text (bench/slow_clients.sh). The front door's
// limits are the process's defaults, except the HTTP/2 idle time-out when given (so that
// a bench can see connections without streams end in bounded time). Its request threads are
// bounded and shared out as vornal-api's are by default: 32 a core (at least 128) running at
// once, a quarter of them for one caller, the pool at twice that.
//
// Prints "listening on N" once serving; runs until killed.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "internal/budget/handler_admission.h"
#include "internal/grpc/authorizing_interceptors.h"
#include "internal/grpc/new_grpc_server.h"
#include "internal/http/http_server.h"
#include "internal/http/listener.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/http/router.h"
#include "internal/sched/spin_budget.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"
#include "tests/grpc/fake_services.h"

namespace budget = vornal::budget;
namespace http = vornal::http;
namespace sched = vornal::sched;

namespace {

constexpr char kBearer[] = "Bearer bench-key";

absl::StatusOr<vornal::grpc::CallContext> Authorize(const vornal::grpc::CallContext& ctx) {
  std::vector<std::string_view> values = ctx.metadata().Get("authorization");
  if (values.empty()) return absl::UnauthenticatedError("Unauthorized");
  if (values.front() != kBearer) return absl::UnauthenticatedError("Invalid bearer token");
  return ctx.WithValue("currentUserID", std::string("bench"));
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  http::HttpServer::Options options;
  // As vornal-api's default: a body that stops is ended, and a handler starts with its body.
  options.limits.body_timeout = absl::Seconds(10);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--http2-idle-timeout-secs") == 0 && i + 1 < argc) {
      options.limits.http2_idle_timeout = absl::Seconds(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s --port N\n", argv[0]);
      return 2;
    }
  }
  vornal::grpctest::FakeUserServer user;
  vornal::grpctest::FakeAgentServer agent;
  vornal::grpctest::FakeFlightServer flight;
  const size_t request_threads =
      std::max<size_t>(128, 32 * static_cast<size_t>(sched::AvailableCores()));
  sched::WorkerPool::Options pool_options;
  pool_options.max_threads = 2 * request_threads;
  sched::WorkerPool pool(pool_options);
  budget::HandlerAdmission::Options admission;
  admission.max_running = request_threads;
  admission.max_queued = std::min<size_t>(65535, 16 * request_threads);
  options.admission = std::make_shared<budget::HandlerAdmission>(pool, admission);
  sched::TimerThread timers;
  http::Router router;
  std::unique_ptr<vornal::grpc::GrpcServer> grpc = vornal::grpc::newGrpcServer(
      vornal::grpc::AuthorizingUnaryInterceptor(Authorize),
      vornal::grpc::AuthorizingStreamInterceptor(Authorize), agent, user, flight, router, timers);
  router.Handle("/hello", [](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("Hello, world!\n");
  });
  options.dispatch_wait = grpc->DispatchWaitPolicy();
  http::HttpServer http(router.AsHandler(), pool, options);
  absl::StatusOr<std::unique_ptr<http::Listener>> listener =
      http::newListener(static_cast<uint16_t>(port));
  if (!listener.ok()) {
    std::fprintf(stderr, "grpc_noop_server: %s\n",
                 std::string(listener.status().message()).c_str());
    return 1;
  }
  const int bound = (*listener)->Port();
  if (absl::Status s = http.Serve(*std::move(listener)); !s.ok()) {
    std::fprintf(stderr, "grpc_noop_server: %s\n", std::string(s.message()).c_str());
    return 1;
  }
  std::printf("listening on %d\n", bound);
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
