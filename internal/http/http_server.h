#ifndef VORNAL_INTERNAL_HTTP_HTTP_SERVER_H_
#define VORNAL_INTERNAL_HTTP_HTTP_SERVER_H_

#include <memory>
#include <string>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "internal/budget/server_limits.h"
#include "internal/http/handler.h"

namespace vornal::budget {
class HandlerAdmission;
}  // namespace vornal::budget

namespace vornal::sched {
class WorkerPool;
}  // namespace vornal::sched

namespace vornal::http {

class Listener;

// The certificate chain and private key files (PEM) of a TLS listener.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

// An HTTP server: serves one Handler (usually a Router) on any number of
// listeners, over HTTP/1.1 and HTTP/2 with the same Request/ResponseWriter.
//
// Per connection: TLS listeners negotiate "h2" or "http/1.1" by ALPN; on
// plain listeners with `cleartext_http2`, a connection that opens with the
// HTTP/2 client preface or upgrades with "Upgrade: h2c" is served as HTTP/2;
// everything else is HTTP/1.1 (keep-alive, chunked bodies, 100-continue).
// Every request, and every HTTP/2 stream, runs its handler as a task of its
// own on the WorkerPool. Connections are bounded by `Options::limits` (time-outs,
// header sizes, handlers per connection) and by the budget (open connections
// and running handlers of the process): past the connection cap the server
// stops accepting until a connection ends; a request past the handler caps
// is refused (HTTP/1.1 503, HTTP/2 REFUSED_STREAM), never queued.
//
// Thread safety: every method may be called from any thread. Connections run
// on the server's own I/O threads. The destructor closes every connection
// (cancelling their requests) and waits until every handler returned, so
// handlers must return once their request is cancelled.
class HttpServer {
 public:
  struct Options {
    // Serve cleartext HTTP/2 (prior knowledge and "Upgrade: h2c") on plain
    // listeners; when false they speak HTTP/1.1 only.
    bool cleartext_http2 = true;
    // I/O threads; 0 picks one per core, at most 4.
    int io_threads = 0;
    budget::ServerLimits limits;
    // Shared by the servers of a process; null gives the server one of its own
    // (connections from the descriptor limit, budget::kDefaultMaxHandlers handlers).
    std::shared_ptr<budget::ServerBudget> budget;
    // HTTP/2 requests whose handlers start only once the request ended; see
    // DispatchWait. Empty: every handler starts with its request's head.
    DispatchWait dispatch_wait;
    // Work started on the I/O thread for HTTP/1.1 requests before their
    // handlers; see RequestPrefetch. Empty: none.
    RequestPrefetch prefetch;
    // HTTP/1.1 requests whose handlers may run on the I/O thread once their
    // prefetch came back settled; see NonBlockingRoute. Empty: none.
    NonBlockingRoute non_blocking_route;
    // Requests that open long-lived streams, whose handlers run on fibers; see
    // LongLivedRoute. Empty: none, every handler holds its task.
    LongLivedRoute long_lived_route;
    // Runs the slices of those fibers (each event's work of a stream); it must outlive the
    // server. Null: the handlers' pool.
    sched::WorkerPool* stream_pool = nullptr;
    // The answer to a request whose DispatchWait ran out; see ExpiredWaitAnswer. Empty:
    // such a request starts its handler.
    ExpiredWaitAnswer expired_wait_answer;
    // Shared by the servers of a process: when and in which order the handlers (other than
    // long-lived streams) get a thread; see HandlerAdmission. Null: each handler takes a
    // thread of the pool at once, or is refused.
    std::shared_ptr<budget::HandlerAdmission> admission;
  };

  // Called once when serving a listener ends: ServerClosed() after Shutdown,
  // else the accept error.
  using DoneCallback = absl::AnyInvocable<void(absl::Status) &&>;

  // `handler` serves every request; `pool` runs the handlers and must outlive
  // the server.
  HttpServer(Handler handler, sched::WorkerPool& pool);
  HttpServer(Handler handler, sched::WorkerPool& pool, Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts serving `listener` in the background and returns at once.
  // `done` (may be empty) runs on a server thread when accepting ends.
  // FailedPrecondition after Shutdown.
  absl::Status Serve(std::unique_ptr<Listener> listener, DoneCallback done = nullptr);
  // Like Serve, over TLS with the given files. An unreadable or invalid
  // certificate or key fails at once with InvalidArgument (nothing served).
  absl::Status ServeTls(std::unique_ptr<Listener> listener, const TlsFiles& files,
                        DoneCallback done = nullptr);

  // Graceful shutdown: stops accepting, closes idle connections (HTTP/2:
  // GOAWAY, then closes once its streams are done), waits for active requests
  // until `deadline`, then closes what is left. OK when everything ended in
  // time, DeadlineExceeded when connections had to be closed.
  absl::Status Shutdown(absl::Time deadline);

  // The status a DoneCallback receives after Shutdown.
  static absl::Status ServerClosed();
  static bool IsServerClosed(const absl::Status& status);

  // Open connections (tests wait on it).
  size_t ConnectionCountForTest() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_HTTP_SERVER_H_
