#ifndef VORNAL_CMD_API_APP_HTTP_SERVER_H_
#define VORNAL_CMD_API_APP_HTTP_SERVER_H_

#include <cstddef>
#include <memory>

#include "internal/budget/handler_admission.h"
#include "internal/http/http_server.h"
#include "internal/http/listener.h"
#include "internal/http/router.h"
#include "internal/sched/worker_pool.h"

namespace vornal::app {

// The servers of the main port: the plain server, and the TLS server when one is configured.
struct HttpServers {
  // Serves `router` on the plain listener, cleartext HTTP/2 beside HTTP/1.1.
  std::unique_ptr<http::HttpServer> plain;
  // Serves `router` on the listener of `tls-port` over TLS; null without tls-crt and tls-key.
  // It drains at shutdown as the plain server does.
  std::unique_ptr<http::HttpServer> tls;
};

// Starts serving `router` on `listener` and, when both tls-crt and tls-key are set, on a TLS
// listener at tls-port. A configured certificate or key path where no file exists, or a port
// that cannot be listened on, ends the process. A serve loop that ends other than by shutdown
// is logged as an error and the process keeps running. `dispatch_wait` tells which HTTP/2
// requests start their handlers only once complete (see http::DispatchWait); `prefetch` is
// the REST gate's look-up on the I/O threads (see http::RequestPrefetch). REQUIRES: every
// route is in `router`.
// `options` are the process's (ServerOptions), their budget shared with every other listener.
// The routes declared long-lived run on fibers whose events are tasks on `stream_pool`.
HttpServers newHttpServer(std::unique_ptr<http::Listener> listener, http::Router& router,
                          sched::WorkerPool& pool, sched::WorkerPool& stream_pool,
                          http::HttpServer::Options options, http::DispatchWait dispatch_wait,
                          http::ExpiredWaitAnswer expired_wait_answer,
                          http::RequestPrefetch prefetch);

// Request handlers running at once (max-request-threads; 32 a core, at least 128).
size_t RequestThreads();
// Lua sandboxes at once (max-lambda-runs; two a core).
size_t LambdaRuns();

// The pool of the request handlers and of the work they and the services hand on: twice
// RequestThreads() threads at most.
sched::WorkerPool::Options WorkerPoolOptions();

// The pool of the long-lived streams' events: a few threads per core (max-stream-threads).
// Every stream path keeps the rule of sched::Fiber: a slice makes no blocking call (store, Redis,
// metrics store, HTTP, mail: those run off this pool while the fiber parks), a send that may
// wait for the peer is made by a fiber and waits parked, and a fiber with work left yields
// after its budget. A slice that broke it would hold one of these few threads from every other
// stream.
sched::WorkerPool::Options StreamPoolOptions();

// The pool of the work that keeps agents online: heartbeat ticks, online renewals, the reply
// relay's writes and the configuration polls, fed by the timer service. A pool of their own, so
// that no caller's load queues ahead of them: one thread a core, 4 to 16 (each run is short or
// one batched store call at a time).
sched::WorkerPool::Options LivenessPoolOptions();

// The pool of the metrics loads' parts: 8 threads a core, 32 to 128. Apart from the request
// pool, so that slow metrics-store calls fill neither it nor the liveness pool; a user's share
// of it is bounded by the fair shares of the metric streams' load turns, of the metrics store's
// query slots (as many as these threads) and of the handlers.
sched::WorkerPool::Options MetricPartsPoolOptions();

// When the handlers of every listener of the process get their thread of `pool`, and in which
// order (max-request-threads, max-queued-requests; shared by the fair share's rule, and one
// caller on a quarter of the threads at most).
std::shared_ptr<budget::HandlerAdmission> NewHandlerAdmission(sched::WorkerPool& pool);

// The process's one budget of connections and handlers (max-connections, max-handlers,
// max-address-connections; the descriptor reserve of DescriptorReserve), which every listener
// of the process draws on: descriptors and threads are the process's, not a port's.
std::shared_ptr<budget::ServerBudget> NewServerBudget();

// The limits of a server of this process, from the settings, drawing on `budget`.
http::HttpServer::Options ServerOptions(std::shared_ptr<budget::ServerBudget> budget,
                                        std::shared_ptr<budget::HandlerAdmission> admission);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_HTTP_SERVER_H_
