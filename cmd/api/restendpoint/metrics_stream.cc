#include "cmd/api/restendpoint/metrics_stream.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/duration.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/metric_stream_slots.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "internal/sched/condition.h"
#include "internal/sched/fiber.h"
#include "internal/sched/offload.h"
#include "internal/sched/spin_budget.h"
#include "internal/sched/timer_service.h"
#include "internal/sched/worker_pool.h"
#include "pkg/json/writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kStreamContentType[] = "application/x-json-stream";

// What wakes a waiting stream: a tick of its timer (at most one kept) or the end of its
// request. Set from the timer thread and the connection's thread, waited on by the stream's
// fiber.
class StreamWake {
 public:
  void Tick() {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_pending_ = true;
    wake_.NotifyAll();
  }
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    wake_.NotifyAll();
  }
  bool Cancelled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
  }
  // Waits for the next tick and takes it; false once the request is cancelled.
  bool WaitForTick() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.Wait(lock,
               [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return tick_pending_ || cancelled_; });
    if (cancelled_) return false;
    tick_pending_ = false;
    return true;
  }

 private:
  std::mutex mutex_;
  // The stream runs on a fiber, which waits here without holding a thread.
  sched::Condition wake_;
  bool tick_pending_ ABSL_GUARDED_BY(mutex_) = false;
  bool cancelled_ ABSL_GUARDED_BY(mutex_) = false;
};

// The pool of the streams' loads. Apart from the blocking pool: a load waits for its parts
// (and they for the metrics store) holding its thread, and loads of many users waiting for a slow
// store would otherwise take the threads that the other streams' store calls (an agent's
// announcement, a configuration stream's read) need. Past its bound loads queue, their fibers
// parked; 4 threads a core (16 to 64): a load's own calls are few, its parts run on their own
// pool. Never destroyed: a load may still run when the process exits.
sched::WorkerPool& LoadPool() {
  static sched::WorkerPool* const pool = [] {
    sched::WorkerPool::Options options;
    options.max_threads = MetricStreamLoadThreads();
    return new sched::WorkerPool(options);
  }();
  return *pool;
}

// Runs `load` on the load pool, the stream's fiber parked until it returned; on a plain thread
// or a handler's fiber it runs in place. What it throws is thrown again here.
absl::StatusOr<nlohmann::json> RunLoad(absl::FunctionRef<absl::StatusOr<nlohmann::json>()> load) {
  return sched::OffloadTo(LoadPool(), load);
}

// The stream's timer and cancellation callback, both gone when this leaves scope: neither
// callback runs after that, so they may borrow `wake`.
class StreamWakeSources {
 public:
  StreamWakeSources(sched::TimerService& timers, absl::Duration period, http::Request& request,
                    StreamWake& wake)
      : timers_(timers), request_(request) {
    timer_ = timers_.Every(period, [&wake] { wake.Tick(); });
    cancel_ = request_.cancellation().Register([&wake] { wake.Cancel(); });
  }
  ~StreamWakeSources() {
    timers_.Cancel(timer_);
    request_.cancellation().Unregister(cancel_);
  }
  StreamWakeSources(const StreamWakeSources&) = delete;
  StreamWakeSources& operator=(const StreamWakeSources&) = delete;

 private:
  sched::TimerService& timers_;
  http::Request& request_;
  sched::TimerService::Id timer_ = 0;
  sched::Cancellation::Id cancel_ = 0;
};

}  // namespace

size_t MetricStreamLoadThreads() {
  return static_cast<size_t>(std::clamp(4 * sched::AvailableCores(), 16, 64));
}

void RunMetricsStream(const MetricsStream& stream, http::Request& request,
                      http::ResponseWriter& writer) {
  const log::Logger& logger = stream.logger;
  if (stream.metrics_store == nullptr) {
    SendServiceUnavailableError(logger, writer, "No metrics store is defined");
    return;
  }
  if (stream.before_period && !stream.before_period()) return;

  std::string period_text(request.QueryValue("duration"));
  if (period_text.empty()) period_text = kDefaultStreamPeriod;
  const absl::StatusOr<absl::Duration> period = ParseDuration(period_text);
  if (!period.ok()) {
    SendBadRequestError(logger, writer, std::string(period.status().message()));
    return;
  }
  if (*period <= absl::ZeroDuration()) {
    SendBadRequestError(logger, writer, "A duration greater than zero is required");
    return;
  }
  // Our writers always stream with flushes, so the check for a server that cannot has no
  // branch here.

  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  const std::string user = caller == nullptr ? std::string() : *caller;
  const std::optional<MetricStreamSlots::Slot> slot = stream.slots.Take(user);
  if (!slot.has_value()) {
    SendTooManyRequestsError(logger, writer, "Too many open metric streams");
    return;
  }

  writer.Header().Set("Content-Type", kStreamContentType);
  StreamWake wake;
  const StreamWakeSources sources(stream.timers, std::max(*period, kMinStreamPeriod), request,
                                  wake);
  bool written = false;
  while (!wake.Cancelled()) {
    // The load's store calls run off the stream pool and the blocking pool, the user's fair
    // part of the load pool at a time: a slow store then parks the streams that wait for it and
    // holds none of those pools' threads.
    absl::StatusOr<nlohmann::json> object = [&] {
      const std::optional<MetricStreamSlots::LoadTurn> turn =
          stream.slots.WaitForLoadTurn(user, request.cancellation());
      // A client that left while its stream waited has no use for the load.
      if (!turn.has_value() || wake.Cancelled()) {
        return absl::StatusOr<nlohmann::json>(absl::CancelledError());
      }
      return RunLoad(stream.load);
    }();
    if (!object.ok()) {
      // A load cut short by the client's departure is no failure of ours.
      if (wake.Cancelled()) return;
      logger.Error(stream.load_failure_message, {{"error", object.status()}});
      if (stream.failure_document) {
        SendInternalServerError(logger, writer);
      } else if (!written) {
        writer.WriteHeader(500);
      }
      return;
    }
    absl::StatusOr<std::string> line = json::EncodeBody(*object);
    if (!line.ok()) {
      logger.Error("Error encoding response", {{"error", line.status()}});
      return;
    }
    absl::Status sent = writer.Write(*line);
    if (sent.ok()) sent = writer.Flush();
    if (!sent.ok()) {
      logger.Error("Error encoding response", {{"error", sent}});
      return;
    }
    written = true;
    if (!wake.WaitForTick()) return;
  }
}

}  // namespace vornal::restendpoint

// The endpoint's streams share its store, timers and logger.
#include "cmd/api/restendpoint/rest_endpoint.h"

namespace vornal::restendpoint {

void RestEndpoint::serveMetricsStream(
    http::Request& request, http::ResponseWriter& writer, std::string_view load_failure_message,
    absl::FunctionRef<absl::StatusOr<nlohmann::json>()> load) const {
  RunMetricsStream(
      {
          .metrics_store = metrics_dao_,
          .timers = timers_,
          .slots = metric_stream_slots_,
          .logger = logger_,
          .load_failure_message = load_failure_message,
          .load = load,
          .before_period = nullptr,
          .failure_document = false,
      },
      request, writer);
}

MetricReadings RestEndpoint::readings() const { return MetricReadings(*metrics_dao_, logger_); }

}  // namespace vornal::restendpoint
