#ifndef VORNAL_INTERNAL_HTTP_SERVER_CORE_H_
#define VORNAL_INTERNAL_HTTP_SERVER_CORE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"
#include "absl/time/time.h"
#include "boost/asio/io_context.hpp"
#include "boost/asio/steady_timer.hpp"
#include "internal/budget/server_limits.h"
#include "internal/http/body_rate.h"
#include "internal/http/handler.h"

namespace vornal::budget {
class HandlerAdmission;
}  // namespace vornal::budget

namespace vornal::sched {
class WorkerPool;
}  // namespace vornal::sched

namespace vornal::http {

class ConnectionBase;
class Request;
class ResponseWriter;

// Body bytes after which a request whose body is still coming is dispatched anyway: an upload
// is on its way for real, and its handler streams the rest.
inline constexpr size_t kDispatchBodyBytes = 16 * 1024;
// The answer to a request whose body stopped coming (see ServerLimits::body_timeout): the
// API's error document.
inline constexpr std::string_view kStalledBodyContentType = "application/json";
inline constexpr std::string_view kStalledBodyDocument =
    "{\"errors\":[{\"title\":\"Request Timeout\",\"detail\":\"The request body stopped "
    "coming\",\"status\":\"408\"}]}\n";

// Why a body ended so: it brought nothing for the body time-out, or fell below the minimum
// rate (see ServerLimits::min_body_rate).
inline constexpr std::string_view kStalledBodyReason = "request body time-out";
inline constexpr std::string_view kSlowBodyReason = "request body below the minimum rate";
// The process's places were full and this slowest body of the largest holder gave its place to
// a caller that held fewer (see budget::ServerBudget::TryAcquireAddressHandler).
inline constexpr std::string_view kReclaimedBodyReason = "request body slowest of a full process";

// A handler place of the process, in the share of one remote address, taken for a request
// whose handler cannot start yet (its body is still coming): the request counts against
// --max-handlers from its head on. It is a long hold (see budget::LongHold), which a full
// process may reclaim for another caller; its connection then answers the request 408. It goes
// back when destroyed, unless a Dispatch took it or it was reclaimed.
class HandlerPlace {
 public:
  HandlerPlace() = default;
  HandlerPlace(HandlerPlace&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)),
        address_(other.address_),
        hold_(std::move(other.hold_)) {}
  HandlerPlace& operator=(HandlerPlace&& other) noexcept {
    if (this != &other) {
      Release();
      budget_ = std::exchange(other.budget_, nullptr);
      address_ = other.address_;
      hold_ = std::move(other.hold_);
    }
    return *this;
  }
  ~HandlerPlace() { Release(); }

  explicit operator bool() const { return budget_ != nullptr; }
  // Body bytes of the request that came.
  void Progress(size_t bytes) {
    if (hold_ != nullptr) hold_->Progress(bytes);
  }
  // The place went to another caller: the request is to be answered as one whose body stopped.
  bool Reclaimed() const { return hold_ != nullptr && hold_->reclaimed(); }

 private:
  friend class ServerCore;
  HandlerPlace(budget::ServerBudget* budget, uint64_t address,
               std::unique_ptr<budget::LongHold> hold)
      : budget_(budget), address_(address), hold_(std::move(hold)) {}
  void Release();
  // The place is the handler's from now on: false when it was reclaimed first.
  bool Settle();

  budget::ServerBudget* budget_ = nullptr;
  uint64_t address_ = 0;
  std::unique_ptr<budget::LongHold> hold_;
};

// What the connections of one HttpServer share: the handler, the worker
// pool, the registry of open connections and the count of running handlers
// (for graceful shutdown).
//
// Thread safety: every method may be called from any thread. It outlives
// every connection and handler task (the server waits for them).
class ServerCore {
 public:
  ServerCore(Handler handler, sched::WorkerPool& pool, bool cleartext_http2,
             const budget::ServerLimits& limits, std::shared_ptr<budget::ServerBudget> budget,
             DispatchWait dispatch_wait = nullptr, RequestPrefetch prefetch = nullptr,
             NonBlockingRoute non_blocking_route = nullptr,
             LongLivedRoute long_lived_route = nullptr, sched::WorkerPool* stream_pool = nullptr,
             ExpiredWaitAnswer expired_wait_answer = nullptr,
             std::shared_ptr<budget::HandlerAdmission> admission = nullptr);
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  bool cleartext_http2() const { return cleartext_http2_; }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  void set_shutting_down() { shutting_down_.store(true, std::memory_order_release); }

  const budget::ServerLimits& limits() const { return limits_; }
  // See DispatchWait; zero without a policy.
  absl::Duration DispatchWaitFor(const Request& request) const {
    return dispatch_wait_ ? dispatch_wait_(request) : absl::ZeroDuration();
  }
  budget::ServerBudget& budget() { return *budget_; }
  // See ExpiredWaitAnswer; empty without a policy.
  std::vector<std::pair<std::string, std::string>> ExpiredWaitAnswerFor(
      const Request& request, std::string_view body) const {
    return expired_wait_answer_ ? expired_wait_answer_(request, body)
                                : std::vector<std::pair<std::string, std::string>>{};
  }

  bool has_prefetch() const { return prefetch_ != nullptr; }
  // See RequestPrefetch; false without one.
  bool StartPrefetch(Request& request, boost::asio::io_context& io,
                     absl::AnyInvocable<void(bool settled) &&> ready) const {
    return prefetch_ && prefetch_(request, io, std::move(ready));
  }
  // See NonBlockingRoute; false without one.
  bool RouteIsNonBlocking(const Request& request) const {
    return non_blocking_route_ && non_blocking_route_(request);
  }
  // See LongLivedRoute; false without one.
  bool RouteIsLongLived(const Request& request) const {
    return long_lived_route_ && long_lived_route_(request);
  }
  // Whether `request`, whose body is still to come, is dispatched only once its body ended or
  // brought kDispatchBodyBytes, and is ended when its body stops for the body time-out or
  // falls below the minimum rate: every request but a long-lived stream and a gRPC call (whose
  // message has a wait of its own, see DispatchWait, and whose later messages may come at any
  // pace).
  bool BodyIsTimed(const Request& request) const;
  // The measure of a timed body's pace from `start` (its head) on; one that measures nothing
  // without a minimum rate.
  BodyRate BodyRateFrom(std::chrono::steady_clock::time_point start) const {
    return BodyRate(limits_.min_body_rate, absl::ToChronoNanoseconds(limits_.body_rate_window),
                    kDispatchBodyBytes, start);
  }
  // HTTP/1.1 handler tasks (each serving its connection's requests, waiting
  // for the next ones between them) count themselves here while they run.
  void Http1TaskStarted() { http1_tasks_.fetch_add(1, std::memory_order_relaxed); }
  void Http1TaskEnded() { http1_tasks_.fetch_sub(1, std::memory_order_relaxed); }
  // More HTTP/1.1 handler tasks run now than the process has processors: a
  // connection's task that waits for its next request itself then costs more
  // than it saves.
  bool ManyHttp1TasksRunning() const;

  // Runs `task`, the handler task of `request`, on the worker pool (counted until it ends):
  // at once, or once its turn comes in the admission's queue (see HandlerAdmission), which
  // runs it on a fiber so that its waits park it (without an admission, on a thread). False,
  // with `task` dropped, when the process runs as many handler tasks as it may, the queue is
  // full or no thread can be had: the caller refuses the request.
  // A handler task started on a place taken beforehand (see ReservePlace) uses it instead.
  bool Dispatch(const Request& request, absl::AnyInvocable<void() &&> task,
                HandlerPlace place = {});
  // Takes a handler place for `request` before its handler can start; empty when the process,
  // or the request's address, holds as many as it may: the caller refuses the request.
  HandlerPlace ReservePlace(const Request& request);
  // As Dispatch, for the handler of a long-lived stream: `task` runs on a Fiber whose slices
  // are tasks on the stream pool (the worker pool when none was given). It counts as a
  // handler task until it ends.
  bool DispatchLongLived(const Request& request, absl::AnyInvocable<void() &&> task);
  // Serves one request: the handler, then the end of the response. A handler
  // that throws gets its response aborted (`abort` runs) instead of ending
  // the process.
  void Serve(Request& request, ResponseWriter& writer, absl::AnyInvocable<void()> abort);

  void Register(ConnectionBase* connection, std::weak_ptr<ConnectionBase> weak);
  void Unregister(ConnectionBase* connection);
  // The connections open now.
  std::vector<std::shared_ptr<ConnectionBase>> Connections() const;
  size_t ConnectionCount() const;

  // Waits until no connection is open and no handler runs; false when
  // `deadline` came first.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);

 private:
  // Takes a handler unit of `address`'s share and has `start` run `task` (on a thread or a
  // fiber), counted until it ends; false, with the unit back, when `start` refused it.
  bool StartHandler(uint64_t address, absl::AnyInvocable<void() &&> task,
                    absl::FunctionRef<bool(absl::AnyInvocable<void() &&>)> start,
                    HandlerPlace place = {});
  // A handler task ended: its budget unit goes back and a waiting shutdown may go on.
  void HandlerEnded(uint64_t address);

  const Handler handler_;
  const DispatchWait dispatch_wait_;
  const RequestPrefetch prefetch_;
  const NonBlockingRoute non_blocking_route_;
  const LongLivedRoute long_lived_route_;
  const ExpiredWaitAnswer expired_wait_answer_;
  const std::shared_ptr<budget::HandlerAdmission> admission_;
  sched::WorkerPool& pool_;
  sched::WorkerPool& stream_pool_;
  const bool cleartext_http2_;
  const budget::ServerLimits limits_;
  const std::shared_ptr<budget::ServerBudget> budget_;
  std::atomic<bool> shutting_down_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<ConnectionBase*, std::weak_ptr<ConnectionBase>> connections_
      ABSL_GUARDED_BY(mutex_);
  // Running handler tasks; changed_ is signalled (under mutex_) when it
  // drops to zero.
  std::atomic<size_t> handlers_{0};
  std::atomic<size_t> http1_tasks_{0};
};

// One client connection. Its I/O runs on one io_context thread; the server
// calls BeginShutdown and Close through that thread (PostShutdown,
// PostClose). It stays registered with the core until it is destroyed, after
// its socket and buffers.
class ConnectionBase : public budget::IdleConnection,
                       public std::enable_shared_from_this<ConnectionBase> {
 public:
  ConnectionBase(ServerCore& core, boost::asio::io_context& io);
  virtual ~ConnectionBase();
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // Adds this connection to the core's registry. REQUIRES: owned by a
  // shared_ptr.
  void Register();

  void PostShutdown();
  void PostClose();

  // The connection holds one unit of the budget's connections, released when
  // it is destroyed (or handed on to the connection that takes its socket).
  void TakeConnectionSlot() { holds_slot_ = true; }
  // The connection counts in the share of `peer` (see ConnectionShares) until it is destroyed
  // (or hands its slot on).
  void CountInShareOf(std::string peer) {
    peer_ = std::move(peer);
    in_share_ = true;
  }
  void HandOverSlot(ConnectionBase& next) {
    next.holds_slot_ = holds_slot_;
    holds_slot_ = false;
    next.peer_ = std::move(peer_);
    next.in_share_ = in_share_;
    in_share_ = false;
  }
  // Closes the connection, on its I/O thread, if it is still idle by then.
  void PostCloseIfIdle();

 protected:
  using Clock = std::chrono::steady_clock;

  // Arms the time-out check: OnTick runs on the I/O thread every `interval`
  // until it returns false (the connection closed).
  void StartTicks(Clock::duration interval);
  void StopTicks();
  virtual bool OnTick(Clock::time_point now) = 0;
  // How often a time-out of `timeout` is looked at: it fires up to a quarter
  // late.
  static Clock::duration TickFor(absl::Duration timeout);
  // Whether the connection waits idle for its next request (HTTP/1.1 between requests,
  // HTTP/2 without a stream): an idle connection is closed first when room is needed.
  void SetIdle(bool idle);

  // Stop taking requests: close when idle, after the running ones otherwise.
  virtual void BeginShutdown() = 0;
  // Close now; running requests are cancelled.
  virtual void Close() = 0;

  ServerCore& core_;
  boost::asio::io_context& io_;

 private:
  void ArmTick();

  bool registered_ = false;
  bool holds_slot_ = false;
  bool in_share_ = false;
  std::string peer_;
  // The idle entry's ticket, 0 while busy.
  uint64_t idle_ticket_ = 0;
  Clock::duration tick_interval_{};
  std::unique_ptr<boost::asio::steady_timer> tick_timer_;
};

// Logs a problem with one client connection (bad input, a reset); these are
// the client's doing, so they stay at debug level.
void LogConnectionProblem(std::string_view what, std::string_view remote, std::string_view detail);

}  // namespace vornal::http

#endif  // VORNAL_INTERNAL_HTTP_SERVER_CORE_H_
