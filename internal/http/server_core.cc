/*
 * Starts the handler tasks of a server's connections and keeps the counts that its shutdown waits
 * for. Each start goes through StartHandler: it takes a unit of the remote address's share, or
 * settles one that ReservePlace took earlier, and passes the task to a pool, the admission queue
 * or a fiber; HandlerEnded gives the unit back. Connections enter the registry with Register and
 * leave it in their destructor. WaitIdle needs both the registry and the handler count empty, so a
 * task or connection that lingers delays it.
 */
#include "internal/http/server_core.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "boost/asio/post.hpp"
#include "internal/budget/handler_admission.h"
#include "internal/http/logged_path.h"
#include "internal/http/request.h"
#include "internal/http/request_caller.h"
#include "internal/http/response_writer.h"
#include "internal/sched/caller.h"
#include "internal/sched/fiber.h"
#include "internal/sched/spin_budget.h"
#include "internal/sched/worker_pool.h"
#include "pkg/log/log.h"

namespace vornal::http {

// Both pools are held by reference and must outlive the core; a null `stream_pool` makes them the
// same one. `budget` must not be null, as it is used without a check.
ServerCore::ServerCore(Handler handler, sched::WorkerPool& pool, bool cleartext_http2,
                       const budget::ServerLimits& limits,
                       std::shared_ptr<budget::ServerBudget> budget, DispatchWait dispatch_wait,
                       RequestPrefetch prefetch, NonBlockingRoute non_blocking_route,
                       LongLivedRoute long_lived_route, sched::WorkerPool* stream_pool,
                       ExpiredWaitAnswer expired_wait_answer,
                       std::shared_ptr<budget::HandlerAdmission> admission)
    : handler_(std::move(handler)),
      dispatch_wait_(std::move(dispatch_wait)),
      prefetch_(std::move(prefetch)),
      non_blocking_route_(std::move(non_blocking_route)),
      long_lived_route_(std::move(long_lived_route)),
      expired_wait_answer_(std::move(expired_wait_answer)),
      admission_(std::move(admission)),
      pool_(pool),
      stream_pool_(stream_pool != nullptr ? *stream_pool : pool),
      cleartext_http2_(cleartext_http2),
      limits_(limits),
      budget_(std::move(budget)) {}

bool ServerCore::BodyIsTimed(const Request& request) const {
  return (limits_.body_timeout > absl::ZeroDuration() || limits_.min_body_rate > 0) &&
         !request.Header("content-type").starts_with("application/grpc") &&
         !RouteIsLongLived(request);
}

// Settle comes first, as it needs the fields cleared below. A reclaimed unit already belongs to
// another caller, so it is not returned a second time; a null budget_ makes repeated calls do
// nothing.
void HandlerPlace::Release() {
  if (budget_ == nullptr) return;
  if (Settle()) budget_->ReleaseAddressHandler(address_);
  budget_ = nullptr;
  hold_.reset();
}

bool HandlerPlace::Settle() {
  return hold_ == nullptr || budget_ == nullptr || budget_->EndLongHold(*hold_);
}

HandlerPlace ServerCore::ReservePlace(const Request& request) {
  const uint64_t address = AddressOf(request);
  if (!budget_->TryAcquireAddressHandler(address)) return {};
  return HandlerPlace(budget_.get(), address, budget_->HoldLong(address));
}

bool ServerCore::Dispatch(const Request& request, absl::AnyInvocable<void() &&> task,
                          HandlerPlace place) {
  // A unit must go back to the share it came from, so a reserved place brings its own address.
  const uint64_t address = place ? place.address_ : AddressOf(request);
  if (admission_ == nullptr) {
    return StartHandler(
        address, std::move(task),
        [this](absl::AnyInvocable<void() &&> run) { return pool_.TrySubmit(std::move(run)); },
        std::move(place));
  }
  const uint64_t caller = CallerOf(request, address);
  return StartHandler(
      address, std::move(task),
      [this, caller](absl::AnyInvocable<void() &&> run) {
        return admission_->Submit(caller, std::move(run));
      },
      std::move(place));
}

bool ServerCore::DispatchLongLived(const Request& request, absl::AnyInvocable<void() &&> task) {
  return StartHandler(AddressOf(request), std::move(task),
                      [this](absl::AnyInvocable<void() &&> run) {
                        return sched::Fiber::Start(stream_pool_, std::move(run));
                      });
}

bool ServerCore::StartHandler(uint64_t address, absl::AnyInvocable<void() &&> task,
                              absl::FunctionRef<bool(absl::AnyInvocable<void() &&>)> start,
                              HandlerPlace place) {
  if (place) {
    // The place is the task's now (HandlerEnded gives it back), unless another caller's
    // request took it over first.
    const bool settled = place.Settle();
    // Cleared in both cases: either HandlerEnded returns the unit or another caller owns it, so
    // the place's destructor must not.
    place.budget_ = nullptr;
    if (!settled) return false;
  } else if (!budget_->TryAcquireAddressHandler(address)) {
    return false;
  }
  // Counted before the start, because the task may end on another thread before `start` returns;
  // counting later could take the unsigned count below zero.
  handlers_.fetch_add(1, std::memory_order_relaxed);
  const bool started = start([this, address, task = std::move(task)]() mutable {
    std::move(task)();
    // The task's references (to its connection) are gone before the count
    // drops, so a server waiting for zero may go on at once.
    task = nullptr;
    HandlerEnded(address);
  });
  // A refused task never reaches its own HandlerEnded, so unit and count are returned here.
  if (!started) HandlerEnded(address);
  return started;
}

void ServerCore::HandlerEnded(uint64_t address) {
  budget_->ReleaseAddressHandler(address);
  if (handlers_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Taking the lock keeps this signal from falling between a waiter's look at the count and its
    // sleep, where it would be lost.
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
}

// The core count is read once for the process. With 8 cores, 8 running tasks give false and 9 give
// true.
bool ServerCore::ManyHttp1TasksRunning() const {
  static const size_t cores = static_cast<size_t>(sched::AvailableCores());
  return http1_tasks_.load(std::memory_order_relaxed) > cores;
}

void ServerCore::Serve(Request& request, ResponseWriter& writer, absl::AnyInvocable<void()> abort) {
  // A request has no caller until its credential gate verified one, whatever the work that
  // handed it its thread.
  const sched::CallerScope no_caller{sched::CallerId()};
  try {
    handler_(request, writer);
  } catch (const std::exception& e) {
    log::Error("Handler failed with an exception",
               {{"path", LoggedPath(request.Path())}, {"error", std::string_view(e.what())}});
    // Finish is skipped, since it would end a half-written response as if it were complete.
    abort();
    return;
  } catch (...) {
    log::Error("Handler failed with an exception", {{"path", LoggedPath(request.Path())}});
    abort();
    return;
  }
  (void)writer.Finish();
}

// The weak pointer lets a connection die while listed. The raw pointer is the key because
// Unregister runs in the destructor, when no shared pointer can be had any more.
void ServerCore::Register(ConnectionBase* connection, std::weak_ptr<ConnectionBase> weak) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.emplace(connection, std::move(weak));
}

void ServerCore::Unregister(ConnectionBase* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(connection);
  if (connections_.empty()) changed_.notify_all();
}

std::vector<std::shared_ptr<ConnectionBase>> ServerCore::Connections() const {
  std::vector<std::shared_ptr<ConnectionBase>> open;
  std::lock_guard<std::mutex> lock(mutex_);
  open.reserve(connections_.size());
  for (const auto& [raw, weak] : connections_) {
    if (auto connection = weak.lock()) open.push_back(std::move(connection));
  }
  return open;
}

size_t ServerCore::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

bool ServerCore::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Tested again at the deadline, so the result is true if the server is idle by then.
  return changed_.wait_until(lock, deadline, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return connections_.empty() && handlers_.load(std::memory_order_acquire) == 0;
  });
}

ConnectionBase::ConnectionBase(ServerCore& core, boost::asio::io_context& io)
    : core_(core), io_(io) {}

ConnectionBase::~ConnectionBase() {
  tick_timer_.reset();
  if (idle_ticket_ != 0) core_.budget().shares().RemoveIdle(idle_ticket_);
  if (in_share_) core_.budget().shares().Remove(peer_);
  if (holds_slot_) core_.budget().ReleaseConnection();
  // Comes last: it may let WaitIdle return and the core go away, and the lines above still reach
  // the budget through core_.
  if (registered_) core_.Unregister(this);
}

// A time-out of 8 s is checked every 2 s, and one of 60 s every 2.5 s instead of 15; zero gives 1
// ms, so the timer does not fire without a pause.
ConnectionBase::Clock::duration ConnectionBase::TickFor(absl::Duration timeout) {
  auto quarter =
      std::chrono::duration_cast<Clock::duration>(absl::ToChronoNanoseconds(timeout / 4));
  return std::clamp<Clock::duration>(quarter, std::chrono::milliseconds(1),
                                     std::chrono::milliseconds(2500));
}

void ConnectionBase::StartTicks(Clock::duration interval) {
  tick_interval_ = interval;
  if (!tick_timer_) tick_timer_ = std::make_unique<boost::asio::steady_timer>(io_);
  ArmTick();
}

void ConnectionBase::StopTicks() {
  if (tick_timer_) tick_timer_->cancel();
  // cancel() cannot recall a wait whose completion is already queued; the zero interval makes that
  // one stop too.
  tick_interval_ = {};
}

void ConnectionBase::ArmTick() {
  tick_timer_->expires_after(tick_interval_);
  // The pending wait owns a reference, so the connection lives at least until OnTick returns false
  // or StopTicks is called. shared_from_this also rules out a call from a constructor.
  tick_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->tick_interval_ == Clock::duration{}) return;
    if (self->OnTick(Clock::now())) self->ArmTick();
  });
}

void ConnectionBase::Register() {
  registered_ = true;
  core_.Register(this, weak_from_this());
}

void ConnectionBase::PostShutdown() {
  boost::asio::post(io_, [self = shared_from_this()]() { self->BeginShutdown(); });
}

void ConnectionBase::PostClose() {
  boost::asio::post(io_, [self = shared_from_this()]() { self->Close(); });
}

void ConnectionBase::PostCloseIfIdle() {
  boost::asio::post(io_, [self = shared_from_this()]() {
    if (self->idle_ticket_ != 0) self->Close();
  });
}

void ConnectionBase::SetIdle(bool idle) {
  // Without this a second SetIdle(true) would overwrite the ticket, and the first entry could no
  // longer be removed.
  if (idle == (idle_ticket_ != 0)) return;
  if (idle) {
    idle_ticket_ = core_.budget().shares().AddIdle(peer_, weak_from_this());
  } else {
    core_.budget().shares().RemoveIdle(idle_ticket_);
    idle_ticket_ = 0;
  }
}

void LogConnectionProblem(std::string_view what, std::string_view remote, std::string_view detail) {
  log::Debug(what, {{"remote", remote}, {"error", detail}});
}

}  // namespace vornal::http
