#ifndef VORNAL_CMD_API_RESTENDPOINT_PARALLEL_LOAD_H_
#define VORNAL_CMD_API_RESTENDPOINT_PARALLEL_LOAD_H_

#include <mutex>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "internal/sched/condition.h"
#include "pkg/log/logger.h"

namespace vornal::sched {
class WorkerPool;
}  // namespace vornal::sched

namespace vornal::restendpoint {

// The readings of one metrics load, run side by side on the shared worker pool: every task is
// started before any is awaited, each writes only result slots of its own, and the load waits
// for all of them before it builds its object.
//
//   ParallelLoad load(worker_pool_, logger_);
//   load.Start("Failed counting online cores", [&] { return cores.Fill(...); });
//   ...
//   if (absl::Status failed = load.Join(); !failed.ok()) return failed;
//
// Thread-safety: Start and Join belong to the load's own thread (or fiber); the tasks run on pool
// threads and share only the failure record, which is serialised. The destructor joins, so slots
// that the tasks borrow from the caller's frame outlive them.
class ParallelLoad {
 public:
  ParallelLoad(sched::WorkerPool& pool, const log::Logger& logger);
  ~ParallelLoad();
  ParallelLoad(const ParallelLoad&) = delete;
  ParallelLoad& operator=(const ParallelLoad&) = delete;

  // Starts `task` at once. A failure it returns is logged at error level as
  // `failure_message` with the error in "error" and recorded; the first one recorded is kept.
  void Start(std::string failure_message, absl::AnyInvocable<absl::Status() &&> task);

  // Waits until every started task has ended: the first failure recorded, or OK.
  absl::Status Join();

 private:
  void finished(absl::Status status, const std::string& failure_message);

  sched::WorkerPool& pool_;
  const log::Logger& logger_;
  std::mutex mutex_;
  // On a handler's fiber the load parks while its parts run.
  sched::Condition done_;
  int running_ ABSL_GUARDED_BY(mutex_) = 0;
  absl::Status first_failure_ ABSL_GUARDED_BY(mutex_);
};

// A task that stores what `reading` gives into `slot`, which it leaves as it was on failure.
template <typename Slot, typename Reading>
absl::AnyInvocable<absl::Status() &&> FillSlot(Slot& slot, Reading reading) {
  return [&slot, reading = std::move(reading)]() mutable -> absl::Status {
    auto value = reading();
    if (!value.ok()) return value.status();
    slot = *std::move(value);
    return absl::OkStatus();
  };
}

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_PARALLEL_LOAD_H_
