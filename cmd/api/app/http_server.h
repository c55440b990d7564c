#ifndef VORNAL_CMD_API_APP_HTTP_SERVER_H_
#define VORNAL_CMD_API_APP_HTTP_SERVER_H_

#include <memory>

#include "internal/net/http_server.h"
#include "internal/net/listener.h"
#include "internal/net/router.h"
#include "internal/net/worker_pool.h"

namespace vornal::app {

// The servers of the main port: the plain server, and the TLS server when one is configured.
struct HttpServers {
  // Serves `router` on the plain listener, cleartext HTTP/2 beside HTTP/1.1.
  std::unique_ptr<net::HttpServer> plain;
  // Serves `router` on the listener of `tls-port` over TLS; null without tls-crt and tls-key.
  // It drains at shutdown as the plain server does.
  std::unique_ptr<net::HttpServer> tls;
};

// Starts serving `router` on `listener` and, when both tls-crt and tls-key are set, on a TLS
// listener at tls-port. A configured certificate or key path where no file exists, or a port
// that cannot be listened on, ends the process. A serve loop that ends other than by shutdown
// is logged as an error and the process keeps running. `dispatch_wait` tells which HTTP/2
// requests start their handlers only once complete (see net::DispatchWait); `prefetch` is
// the REST gate's look-up on the I/O threads (see net::RequestPrefetch). REQUIRES: every
// route is in `router`.
// `options` are the process's (ServerOptions), their budget shared with every other listener.
// The routes declared long-lived run on fibers whose events are tasks on `stream_pool`.
HttpServers newHttpServer(std::unique_ptr<net::Listener> listener, net::Router& router,
                          net::WorkerPool& pool, net::WorkerPool& stream_pool,
                          net::HttpServer::Options options, net::DispatchWait dispatch_wait,
                          net::RequestPrefetch prefetch);

// The pool of the long-lived streams' events: a few threads per core. An event's work is
// short: its store calls run on the blocking pool (net::Offload) while its fiber parks, and a
// stream whose input keeps coming gives its thread back after a slice's budget.
net::WorkerPool::Options StreamPoolOptions();

// The process's one budget of connections and handlers (max-connections, max-handlers), which
// every listener of the process draws on: descriptors and threads are the process's, not a
// port's.
std::shared_ptr<net::ServerBudget> NewServerBudget();

// The limits of a server of this process, from the settings, drawing on `budget`.
net::HttpServer::Options ServerOptions(std::shared_ptr<net::ServerBudget> budget);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_HTTP_SERVER_H_
