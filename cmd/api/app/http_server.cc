#include "cmd/api/app/http_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "cmd/api/app/descriptor_reserve.h"
#include "cmd/api/settings/settings.h"
#include "internal/budget/handler_admission.h"
#include "internal/sched/spin_budget.h"
#include "pkg/log/log.h"

namespace vornal::app {
namespace {

// Only absence counts: a file that exists but cannot be read fails when TLS starts serving.
bool FileIsMissing(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) != 0 && errno == ENOENT;
}

// Logs how a serve loop ended, unless it ended by the server's shutdown.
http::HttpServer::DoneCallback LogServeEnd(const char* message) {
  return [message](absl::Status status) {
    if (!http::HttpServer::IsServerClosed(status)) log::Error(message, {{"error", status}});
  };
}

// A setting of threads or places, 0 standing for `sized`.
size_t SettingOr(const char* name, size_t sized) {
  const size_t value = settings::GetUint32(name);
  return value > 0 ? value : sized;
}

}  // namespace

size_t RequestThreads() {
  return SettingOr("max-request-threads",
                   std::max<size_t>(128, 32 * static_cast<size_t>(sched::AvailableCores())));
}

size_t LambdaRuns() {
  return SettingOr("max-lambda-runs", 2 * static_cast<size_t>(sched::AvailableCores()));
}

sched::WorkerPool::Options WorkerPoolOptions() {
  sched::WorkerPool::Options options;
  // The request threads, and as many again for the work that requests and the services hand
  // on: a request waiting for work it handed on then always leaves it threads.
  options.max_threads = 2 * RequestThreads();
  return options;
}

sched::WorkerPool::Options StreamPoolOptions() {
  sched::WorkerPool::Options options;
  options.max_threads = SettingOr(
      "max-stream-threads", static_cast<size_t>(std::clamp(8 * sched::AvailableCores(), 32, 128)));
  return options;
}

sched::WorkerPool::Options LivenessPoolOptions() {
  sched::WorkerPool::Options options;
  options.max_threads = static_cast<size_t>(std::clamp(sched::AvailableCores(), 4, 16));
  return options;
}

sched::WorkerPool::Options MetricPartsPoolOptions() {
  sched::WorkerPool::Options options;
  options.max_threads = static_cast<size_t>(std::clamp(8 * sched::AvailableCores(), 32, 128));
  return options;
}

std::shared_ptr<budget::HandlerAdmission> NewHandlerAdmission(sched::WorkerPool& pool) {
  budget::HandlerAdmission::Options options;
  options.max_running = RequestThreads();
  options.max_queued = SettingOr("max-queued-requests", 16 * RequestThreads());
  // The callers share the threads and the queue by the fair share's rule (budgets.h), and one
  // caller runs on a quarter of the threads at most: what its answers being made hold is
  // bounded by its handlers.
  options.caller_running = std::max<size_t>(1, options.max_running / 4);
  // A handler waiting for an agent, a sandbox or the parts of its load holds no running
  // place: the handler places bound what waiting handlers hold.
  options.parked_give_place = true;
  return std::make_shared<budget::HandlerAdmission>(pool, options);
}

std::shared_ptr<budget::ServerBudget> NewServerBudget() {
  const size_t max_handlers = settings::GetUint32("max-handlers");
  // The remote addresses share the handlers by the fair share's rule (budgets.h).
  return std::make_shared<budget::ServerBudget>(
      settings::GetUint32("max-connections"), max_handlers, 0,
      settings::GetUint32("max-address-connections"), DescriptorReserve());
}

http::HttpServer::Options ServerOptions(std::shared_ptr<budget::ServerBudget> budget,
                                        std::shared_ptr<budget::HandlerAdmission> admission) {
  http::HttpServer::Options options;
  options.admission = std::move(admission);
  budget::ServerLimits& limits = options.limits;
  limits.head_timeout = absl::Seconds(settings::GetUint16("head-timeout-secs"));
  limits.body_timeout = absl::Seconds(settings::GetUint16("body-timeout-secs"));
  limits.min_body_rate = settings::GetUint16("min-body-rate");
  // A body is measured over the span it may stay silent, so a shorter time-out asks for its
  // pace sooner too.
  if (limits.body_timeout > absl::ZeroDuration()) limits.body_rate_window = limits.body_timeout;
  limits.idle_timeout = absl::Seconds(settings::GetUint16("idle-timeout-secs"));
  limits.http2_idle_timeout = absl::Seconds(settings::GetUint16("http2-idle-timeout-secs"));
  limits.write_timeout = absl::Seconds(settings::GetUint16("write-timeout-secs"));
  limits.max_connection_handlers = settings::GetUint16("max-connection-handlers");
  limits.max_header_bytes = size_t{settings::GetUint16("max-header-kib")} * 1024;
  limits.max_header_fields = settings::GetUint16("max-header-fields");
  limits.max_connection_header_bytes =
      size_t{settings::GetUint16("max-connection-header-kib")} * 1024;
  options.budget = std::move(budget);
  return options;
}

HttpServers newHttpServer(std::unique_ptr<http::Listener> listener, http::Router& router,
                          sched::WorkerPool& pool, sched::WorkerPool& stream_pool,
                          http::HttpServer::Options options, http::DispatchWait dispatch_wait,
                          http::ExpiredWaitAnswer expired_wait_answer,
                          http::RequestPrefetch prefetch) {
  HttpServers servers;
  options.dispatch_wait = std::move(dispatch_wait);
  options.expired_wait_answer = std::move(expired_wait_answer);
  options.prefetch = std::move(prefetch);
  options.non_blocking_route = router.AsNonBlockingRoute();
  options.long_lived_route = router.AsLongLivedRoute();
  options.stream_pool = &stream_pool;
  servers.plain = std::make_unique<http::HttpServer>(router.AsHandler(), pool, options);
  if (absl::Status status = servers.plain->Serve(std::move(listener),
                                                 LogServeEnd("Failed serving http2 connections"));
      !status.ok()) {
    log::Error("Failed serving http2 connections", {{"error", status}});
  }

  const std::string cert_file = settings::GetString("tls-crt");
  const std::string key_file = settings::GetString("tls-key");
  if (!cert_file.empty() && FileIsMissing(cert_file)) {
    log::Fatal("Non-existent TLS cert file", {{"file", cert_file}});
  }
  if (!key_file.empty() && FileIsMissing(key_file)) {
    log::Fatal("Non-existent TLS key file", {{"file", key_file}});
  }
  if (cert_file.empty() || key_file.empty()) return servers;

  absl::StatusOr<std::unique_ptr<http::Listener>> tls_listener =
      http::newListener(settings::GetUint16("tls-port"));
  if (!tls_listener.ok()) log::Fatal("Failed listening");
  log::Infof("Listening for REST via http2+tls on port %d", (*tls_listener)->Port());
  servers.tls = std::make_unique<http::HttpServer>(router.AsHandler(), pool, options);
  if (absl::Status status = servers.tls->ServeTls(
          *std::move(tls_listener), http::TlsFiles{.cert_file = cert_file, .key_file = key_file},
          LogServeEnd("Failed serving http2+tls connections"));
      !status.ok()) {
    log::Error("Failed serving http2+tls connections", {{"error", status}});
  }
  return servers;
}

}  // namespace vornal::app
