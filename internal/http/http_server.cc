/*
 * Accepts connections for an HTTP server and spreads them over a few I/O threads, each running its
 * own io_context. Serve and ServeTls wrap a listening socket in an Acceptor on the first
 * io_context; it takes a unit of the connection budget, accepts, checks the peer's share, then
 * posts the new connection's start to the io_context chosen for it. Acceptor state is touched on
 * its io_context's thread alone, while the lists in Impl are guarded by a mutex. Shutdown and Stop
 * first set the shutting-down flag, then close the acceptors, then work on the connections, so no
 * listener can slip in between.
 */
#include "internal/http/http_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "boost/asio/executor_work_guard.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/post.hpp"
#include "boost/asio/steady_timer.hpp"
#include "internal/budget/peer_address.h"
#include "internal/http/http1_connection.h"
#include "internal/http/listener.h"
#include "internal/http/server_core.h"
#include "internal/http/stream_types.h"
#include "internal/http/tls_context.h"
#include "internal/sched/spin_budget.h"
#include "pkg/log/log.h"

namespace vornal::http {
namespace {

using boost::asio::ip::tcp;
using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// How long an I/O thread keeps polling after its last event before it
// sleeps in epoll: a handler's answer usually comes within this, and finding
// the thread awake saves a wake-up per request.
constexpr auto kIoSpin = std::chrono::microseconds(50);

// Sleeps in run_one until something happens, then polls without sleeping if the shared spin budget
// has room. A refused TryAcquire goes straight back to sleeping and must not reach Release, as
// nothing was taken.
void RunIo(boost::asio::io_context& io) {
  while (!io.stopped()) {
    io.run_one();
    if (!sched::SpinBudget::TryAcquire()) continue;
    auto last = std::chrono::steady_clock::now();
    while (!io.stopped()) {
      // Work done restarts the spin window: with events at 0 and 40 microseconds, the thread goes
      // back to sleep at about 90, not 50.
      if (io.poll() > 0) {
        last = std::chrono::steady_clock::now();

      } else if (std::chrono::steady_clock::now() - last >= kIoSpin) {
        break;
      }
    }
    sched::SpinBudget::Release();
  }
}

// The text names the peer in logs and is what its share key is made from. IPv6 addresses get
// brackets so the port stays distinguishable, as in "[::1]:443"; a socket whose peer can no longer
// be read gives "unknown".
std::string RemoteText(const tcp::socket& socket) {
  boost::system::error_code ec;
  tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  if (remote.address().is_v6()) {
    return absl::StrCat("[", remote.address().to_string(), "]:", remote.port());
  }
  return absl::StrCat(remote.address().to_string(), ":", remote.port());
}

// Accept errors that come and go (descriptor or memory limits, a connection
// reset while queued): serving goes on after a pause.
bool IsTemporary(const boost::system::error_code& ec) {
  // The numbers are errno values, so they count only in the system category; the same number in
  // another category is a different error.
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::asio::error::get_system_category();
    default:
      return false;
  }
}

}  // namespace

// Owns the threads, the io_contexts and the acceptors. core_ is declared first and so destroyed
// last, after the io_contexts and whatever connections their undelivered callbacks still hold.
class HttpServer::Impl {
 public:
  Impl(Handler handler, sched::WorkerPool& pool, Options options)
      : core_(std::move(handler), pool, options.cleartext_http2, options.limits,
              options.budget
                  ? options.budget
                  : std::make_shared<budget::ServerBudget>(0, budget::kDefaultMaxHandlers),
              std::move(options.dispatch_wait), std::move(options.prefetch),
              std::move(options.non_blocking_route), std::move(options.long_lived_route),
              options.stream_pool, std::move(options.expired_wait_answer),
              std::move(options.admission)) {
    // Zero or less picks the count from the machine, at most four: 2 cores give 2 threads, 16 give
    // 4.
    int threads = options.io_threads;
    if (threads <= 0) {
      threads = std::min(4, sched::AvailableCores());
    }
    for (int i = 0; i < threads; ++i) {
      // The hint of 1 tells asio that a single thread runs this io_context. The work guard keeps
      // it from stopping when it has no events, which would end RunIo.
      ios_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(ios_.back()->get_executor());
    }
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([io = ios_[i].get()]() { RunIo(*io); });
    }
  }

  // Stop comes first, while the I/O threads still run, because closing acceptors and connections
  // is work posted to them. Joining before the members go keeps the raw io pointers in the threads
  // valid. It must not run on one of these I/O threads, which cannot join itself.
  ~Impl() {
    Stop();
    guards_.clear();
    for (auto& io : ios_) io->stop();
    for (std::thread& thread : threads_) thread.join();
  }

  absl::Status Serve(std::unique_ptr<Listener> listener,
                     std::shared_ptr<boost::asio::ssl::context> tls, DoneCallback done);
  absl::Status Shutdown(absl::Time deadline);
  void Stop();

  ServerCore& core() { return core_; }
  // Round robin: with 4 io_contexts, calls get 0, 1, 2, 3, 0. Relaxed order is enough, since the
  // counter protects no other data.
  boost::asio::io_context& NextIo() {
    return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
  }
  size_t ConnectionCount() const { return core_.ConnectionCount(); }

 private:
  class Acceptor;

  void CloseAcceptors();

  ServerCore core_;
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  std::mutex mutex_;
  std::vector<std::shared_ptr<Acceptor>> acceptors_ ABSL_GUARDED_BY(mutex_);
  // TLS contexts stay until the server ends, after every connection.
  std::vector<std::shared_ptr<boost::asio::ssl::context>> tls_contexts_ ABSL_GUARDED_BY(mutex_);
  // Set under mutex_ before the acceptors are taken away, so a concurrent Serve either has its
  // acceptor in the list in time to be closed or sees the flag and refuses.
  bool stopped_ ABSL_GUARDED_BY(mutex_) = false;
};

// Accepts connections on one listener and starts each on an I/O thread.
// Runs on the io_context of its acceptor.
class HttpServer::Impl::Acceptor : public std::enable_shared_from_this<Acceptor> {
 public:
  Acceptor(Impl& impl, boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> tls,
           DoneCallback done)
      : impl_(impl), io_(io), acceptor_(io), tls_(std::move(tls)), done_(std::move(done)) {}

  // Only adopts the descriptor, which must already be bound and listening; acceptor_ closes it
  // from then on.
  absl::Status Open(int fd) {
    boost::system::error_code ec;
    acceptor_.assign(tcp::v4(), fd, ec);
    if (ec) return absl::InternalError(absl::StrCat("listening socket: ", ec.message()));
    return absl::OkStatus();
  }

  // Posted, not called, so that Accept runs on the acceptor's thread and done_ is not called from
  // inside Serve, which holds mutex_.
  void Start() {
    boost::asio::post(io_, [self = shared_from_this()]() { self->Accept(); });
  }

  // Closing the socket completes a pending accept with operation_aborted, and cancelling the timer
  // completes a pending wait; either way the next callback sees closing_ and reports ServerClosed
  // through Done.
  void Close() {
    boost::asio::post(io_, [self = shared_from_this()]() {
      self->closing_ = true;
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      if (self->retry_) self->retry_->cancel();
    });
  }

 private:
  // Takes the budget unit before accepting, so a listener waiting for a connection already holds
  // one. Either one accept or one retry timer is then outstanding, which is what keeps the loop
  // single.
  void Accept() {
    if (closing_) return Done(ServerClosed());
    // At the cap the connection idle the longest is closed to make room; with
    // none idle, the listener's queue holds new connections (and the kernel
    // refuses past its backlog) until one of ours ends.
    budget::ServerBudget& budget = impl_.core().budget();
    if (!budget.TryAcquireConnection()) {
      // Once a minute at most: under a flood of connections the cap is met at every accept.
      const auto now = std::chrono::steady_clock::now();
      // at_cap_ is set only when a line is logged. If the cap is met again 20 seconds after the
      // last line, nothing is logged then, but a line follows at 60 seconds if it still holds.
      if (!at_cap_ && (!cap_logged_ || now - last_cap_log_ >= std::chrono::minutes(1))) {
        at_cap_ = true;
        cap_logged_ = true;
        last_cap_log_ = now;
        log::Warn(
            "Connection limit reached; closing idle connections, else accepting again once "
            "connections end",
            {{"limit", budget.max_connections()}});
      }
      // The next try comes after 10 ms when nothing could be closed, or after 1 ms when a closed
      // connection should soon give back its unit. After a closing at 0 ms, the tries before 5 ms
      // close nothing more; without that pause each would cost another idle connection.
      auto wait = std::chrono::milliseconds(10);
      // One connection at a time is closed for room: the last one gets a moment to end.
      if (now - last_eviction_ < std::chrono::milliseconds(5)) {
        wait = std::chrono::milliseconds(1);
      } else if (std::shared_ptr<ConnectionBase> idle = std::static_pointer_cast<ConnectionBase>(
                     budget.shares().TakeOldestIdle(nullptr))) {
        idle->PostCloseIfIdle();
        last_eviction_ = now;
        wait = std::chrono::milliseconds(1);
      }
      retry_ = std::make_unique<boost::asio::steady_timer>(io_, wait);
      // The error is ignored because a cancelled wait must run Accept too: that is where closing_
      // is noticed.
      retry_->async_wait(
          [self = shared_from_this()](const boost::system::error_code&) { self->Accept(); });
      return;
    }
    at_cap_ = false;
    boost::asio::io_context& io = impl_.NextIo();
    // The socket is created on the connection's io_context, but OnAccept still runs on the
    // acceptor's own.
    acceptor_.async_accept(io, [self = shared_from_this(), &io](const boost::system::error_code& ec,
                                                                tcp::socket socket) {
      self->OnAccept(ec, std::move(socket), io);
    });
  }

  void OnAccept(const boost::system::error_code& ec, tcp::socket socket,
                boost::asio::io_context& io) {
    // The unit taken in Accept is given back exactly once when no connection comes of it: here on
    // an error, or below when a good accept arrives while closing.
    if (ec) impl_.core().budget().ReleaseConnection();
    if (closing_ || ec == boost::asio::error::operation_aborted) {
      if (!ec) impl_.core().budget().ReleaseConnection();
      return Done(ServerClosed());
    }
    if (ec) {
      if (!IsTemporary(ec)) {
        return Done(absl::UnavailableError(absl::StrCat("accept: ", ec.message())));
      }
      // Back off, as the descriptor table may need time to drain.
      delay_ = delay_ == std::chrono::milliseconds(0)
                   ? std::chrono::milliseconds(5)
                   : std::min(delay_ * 2, std::chrono::milliseconds(1000));
      retry_ = std::make_unique<boost::asio::steady_timer>(io_, delay_);
      retry_->async_wait(
          [self = shared_from_this()](const boost::system::error_code&) { self->Accept(); });
      return;
    }
    // A success ends the back-off. Errors in a row wait 5, 10, 20 and so on to 640, then 1000 ms;
    // the next one after this waits 5 again.
    delay_ = std::chrono::milliseconds(0);
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::string remote = RemoteText(socket);
    ServerCore& core = impl_.core();
    std::string peer = budget::PeerShareKey(remote);
    // No connection object exists yet to own the budget unit, so it is given back by hand before
    // accepting goes on.
    if (!AdmitPeer(peer, remote)) {
      core.budget().ReleaseConnection();
      socket.close(ignored);
      Accept();
      return;
    }
    if (tls_) {
      auto stream = std::make_unique<TlsStream>(std::move(socket), *tls_);
      auto connection = std::make_shared<Http1Connection<TlsStream>>(core, io, std::move(stream),
                                                                     std::move(remote));
      // From here the budget unit from Accept and the share counted by AdmitPeer belong to the
      // connection; this path releases neither. Both are handed over before Start can run on the
      // other thread.
      connection->TakeConnectionSlot();
      connection->CountInShareOf(peer);
      connection->Register();
      // Start is posted because another thread may run io; the captured pointer keeps the
      // connection alive until then.
      boost::asio::post(io, [connection]() { connection->Start(); });
    } else {
      // The same steps as for TLS with another stream type; a change to the order above belongs
      // here too.
      auto stream = std::make_unique<TcpStream>(std::move(socket));
      auto connection = std::make_shared<Http1Connection<TcpStream>>(core, io, std::move(stream),
                                                                     std::move(remote));
      connection->TakeConnectionSlot();
      connection->CountInShareOf(peer);
      connection->Register();
      boost::asio::post(io, [connection]() { connection->Start(); });
    }
    Accept();
  }

  // Counts a new connection of `peer` in its share. At the share the peer's connection idle
  // the longest is closed to make room; false when none is idle (the new one is to be closed).
  bool AdmitPeer(const std::string& peer, const std::string& remote) {
    budget::ConnectionShares& shares = impl_.core().budget().shares();
    if (shares.TryAdd(peer)) return true;
    std::shared_ptr<ConnectionBase> idle =
        std::static_pointer_cast<ConnectionBase>(shares.TakeOldestIdle(&peer));
    if (!idle) {
      LogConnectionProblem("Connection closed", remote,
                           "the address holds its share of connections");
      return false;
    }
    idle->PostCloseIfIdle();
    // Added without a check, as the closed connection is still counted until it ends: at a share
    // of 8 the count may reach 9 for a moment.
    shares.Add(peer);
    return true;
  }

  // Reports the listener's end at most once. done_ is cleared before the call, so a later Done, or
  // one made from within the callback, does nothing.
  void Done(absl::Status status) {
    if (!done_) return;
    DoneCallback done = std::move(done_);
    done_ = nullptr;
    std::move(done)(std::move(status));
  }

  // Not owned: callbacks may keep an acceptor alive, but ~Impl joins the threads that run them
  // before it goes.
  Impl& impl_;
  boost::asio::io_context& io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  DoneCallback done_;
  bool closing_ = false;
  bool at_cap_ = false;
  // Whether and when the cap was last logged.
  bool cap_logged_ = false;
  // Means nothing until cap_logged_ is set: the steady clock's start is arbitrary, so the zero
  // value could look less than a minute old.
  std::chrono::steady_clock::time_point last_cap_log_{};
  // When a connection was last closed to make room at the cap.
  std::chrono::steady_clock::time_point last_eviction_{};
  std::chrono::milliseconds delay_{0};
  // Kept as a member so Close can cancel the wait; null until the first one.
  std::unique_ptr<boost::asio::steady_timer> retry_;
};

// Every listener accepts on the first io_context. When this returns an error, done is dropped
// without being called; the caller learns of the failure from the status alone.
absl::Status HttpServer::Impl::Serve(std::unique_ptr<Listener> listener,
                                     std::shared_ptr<boost::asio::ssl::context> tls,
                                     DoneCallback done) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_ || core_.shutting_down()) {
    return absl::FailedPreconditionError("server is shut down");
  }
  auto acceptor = std::make_shared<Acceptor>(*this, *ios_[0], tls, std::move(done));
  absl::Status status = acceptor->Open(listener->ReleaseFd());
  if (!status.ok()) return status;
  if (tls) tls_contexts_.push_back(std::move(tls));
  acceptors_.push_back(acceptor);
  acceptor->Start();
  return absl::OkStatus();
}

// The list is emptied under the lock and closed outside it, so a second call finds nothing to do.
// Each posted close keeps its acceptor alive.
void HttpServer::Impl::CloseAcceptors() {
  std::vector<std::shared_ptr<Acceptor>> acceptors;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    acceptors.swap(acceptors_);
  }
  for (auto& acceptor : acceptors) acceptor->Close();
}

absl::Status HttpServer::Impl::Shutdown(absl::Time deadline) {
  core_.set_shutting_down();
  CloseAcceptors();
  for (auto& connection : core_.Connections()) connection->PostShutdown();
  auto steady_deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          absl::ToChronoNanoseconds(std::max(deadline - absl::Now(), absl::ZeroDuration())));
  // Connections that turn idle close themselves; a connection handed from
  // HTTP/1.1 to HTTP/2 meanwhile is told again.
  while (std::chrono::steady_clock::now() < steady_deadline) {
    // Waits in rounds of at most 200 ms: 500 ms left gives rounds ending at 200, 400 and 500.
    auto step = std::min(steady_deadline,
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    if (core_.WaitIdle(step)) return absl::OkStatus();
    for (auto& connection : core_.Connections()) connection->PostShutdown();
  }
  if (core_.WaitIdle(std::chrono::steady_clock::now())) return absl::OkStatus();
  // Only asks the connections to close and returns without waiting for them; Stop is what waits.
  for (auto& connection : core_.Connections()) connection->PostClose();
  return absl::DeadlineExceededError("shutdown deadline passed with requests still running");
}

// Has no deadline: it blocks until every connection is gone, so a handler that ignores
// cancellation holds it up. Connections get a first 100 ms to end by themselves before they are
// told to close.
void HttpServer::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lock ends with this block because CloseAcceptors takes the same mutex, which is not
    // recursive.
    stopped_ = true;
  }
  core_.set_shutting_down();
  CloseAcceptors();
  // Handlers must see their requests cancelled and return; connections that
  // appear meanwhile (an HTTP/2 handover) are closed on the next round.
  while (!core_.WaitIdle(std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) {
    for (auto& connection : core_.Connections()) connection->PostClose();
  }
}

HttpServer::HttpServer(Handler handler, sched::WorkerPool& pool)
    : HttpServer(std::move(handler), pool, Options{}) {}

HttpServer::HttpServer(Handler handler, sched::WorkerPool& pool, Options options)
    : impl_(std::make_shared<Impl>(std::move(handler), pool, options)) {}

HttpServer::~HttpServer() = default;

absl::Status HttpServer::Serve(std::unique_ptr<Listener> listener, DoneCallback done) {
  return impl_->Serve(std::move(listener), nullptr, std::move(done));
}

absl::Status HttpServer::ServeTls(std::unique_ptr<Listener> listener, const TlsFiles& files,
                                  DoneCallback done) {
  // Loaded before the listener is handed on, so bad files fail the call before any accepting
  // starts, and done is not called.
  absl::StatusOr<std::shared_ptr<boost::asio::ssl::context>> tls = MakeTlsContext(files);
  if (!tls.ok()) return tls.status();
  return impl_->Serve(std::move(listener), *std::move(tls), std::move(done));
}

absl::Status HttpServer::Shutdown(absl::Time deadline) { return impl_->Shutdown(deadline); }

absl::Status HttpServer::ServerClosed() { return absl::CancelledError("http: Server closed"); }

// The code alone would also match other cancellations, so the message is compared too; it must
// stay the same text as in ServerClosed.
bool HttpServer::IsServerClosed(const absl::Status& status) {
  return status.code() == absl::StatusCode::kCancelled && status.message() == "http: Server closed";
}

size_t HttpServer::ConnectionCountForTest() const { return impl_->ConnectionCount(); }

}  // namespace vornal::http
