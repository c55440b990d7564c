#ifndef VORNAL_CMD_API_RESTENDPOINT_METRICS_STREAM_H_
#define VORNAL_CMD_API_RESTENDPOINT_METRICS_STREAM_H_

#include <functional>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "nlohmann/json.hpp"
#include "pkg/log/logger.h"

namespace vornal::dao {
class MetricsDAO;
}  // namespace vornal::dao
namespace vornal::http {
class Request;
class ResponseWriter;
}  // namespace vornal::http

namespace vornal::sched {
class TimerService;
}  // namespace vornal::sched

namespace vornal::restendpoint {

class MetricStreamSlots;

// The period of a stream whose request names none.
inline constexpr char kDefaultStreamPeriod[] = "5s";
// The shortest period served: a shorter one asked for is served at this one, so that no stream
// keeps the process's one timer thread and the metrics store busy back to back.
inline constexpr absl::Duration kMinStreamPeriod = absl::Seconds(1);

// What one stream is made of besides its request.
struct MetricsStream {
  // Null when no metrics store is configured: the stream answers 503.
  const dao::MetricsDAO* metrics_store = nullptr;
  // Drives the period (one timer per stream, on the process's one timer service).
  sched::TimerService& timers;
  // The open streams of each user of the process; the caller's stream takes one place while
  // it runs.
  MetricStreamSlots& slots;
  const log::Logger& logger;
  // Logged at error level with the load's error in "error" when a load fails.
  std::string_view load_failure_message;
  // One period's object: a JSON object whose members are written in ascending byte order.
  absl::FunctionRef<absl::StatusOr<nlohmann::json>()> load;
  // Checks of the request made before the period is read (a stream with parameters of its
  // own); returns false when it has answered the request. Null: none.
  std::function<bool()> before_period;
  // When set, a failed load is answered with the internal-error document as the stream's
  // last line (status 500 when nothing was written yet) instead of ending it bare.
  bool failure_document = false;
};

// Serves `request` as a metrics stream: after the checks (metrics store, "duration" in Go's
// duration syntax, default "5s", greater than zero; a place among the caller's open streams,
// else 429 "Too many open metric streams") answers "application/x-json-stream", runs
// the load at once and then at every tick of a periodic timer, and writes each object as one
// JSON line, flushed. A period below kMinStreamPeriod is served at kMinStreamPeriod; a period
// too long for the clock means no tick at all. At most one tick waits while a load runs, so a slow
// load is followed at once by the next, never by a burst, and the ticks keep the phase they had at
// the start.
//
// The stream ends when a load fails (500 with an empty body when nothing was written yet,
// else the answer just ends), when an object cannot be encoded or written ("Error encoding
// response"), or when the request is cancelled (the client left): then no further load runs.
// The timer lives exactly as long as the loop.
//
// The routes of the streams are long-lived: the loop runs on a fiber (see sched::Fiber), which
// parks between ticks and while a write waits for the client to read. The timer service wakes
// it on a tick, the connection's I/O thread when room to write opened or the client left; each
// write is one short slice on the stream pool. A load runs on the streams' own load pool once
// its user is granted a load turn (MetricStreamSlots: the load pool's threads, shared between
// the users by the fair share), the fiber parked meanwhile, so a slow metrics store holds none
// of the stream pool's threads nor the blocking pool's, and no load queues in the load pool.
void RunMetricsStream(const MetricsStream& stream, http::Request& request,
                      http::ResponseWriter& writer);

// The threads of the streams' load pool: 4 a core, 16 to 64. Their loads' turns are as many.
size_t MetricStreamLoadThreads();

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_METRICS_STREAM_H_
