#ifndef VORNAL_CMD_API_RESTENDPOINT_HEALTH_PROBE_H_
#define VORNAL_CMD_API_RESTENDPOINT_HEALTH_PROBE_H_

#include <functional>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace vornal::restendpoint {

// One store check of the health route, bounded by a deadline: the check runs on a thread of
// its own, and a caller waits for its result at most until the deadline. A store that hangs
// therefore cannot hold the health route, and at most one run of the check is under way at a
// time: callers that come while one runs wait for that run, so a hung store holds one thread,
// not one per request.
//
// Thread-safety: Check may be called from any number of threads at once. The destructor waits
// for a run still under way (the store clients' own time-outs end it), so that the check never
// outlives the clients it uses. The service's stop never waits for it: the process ends at the
// drain's deadline without destroying its components.
class HealthProbe {
 public:
  explicit HealthProbe(std::function<absl::Status()> check);
  ~HealthProbe();
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  // The check's result, or DeadlineExceeded when it has not answered within `deadline`.
  absl::Status Check(absl::Duration deadline);

 private:
  struct Run {
    absl::Mutex mu;
    bool done ABSL_GUARDED_BY(mu) = false;
    absl::Status status ABSL_GUARDED_BY(mu);
  };

  const std::function<absl::Status()> check_;
  absl::Mutex mu_;
  std::shared_ptr<Run> current_ ABSL_GUARDED_BY(mu_);  // the run under way or the last one
  std::thread thread_ ABSL_GUARDED_BY(mu_);            // current_'s
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_HEALTH_PROBE_H_
