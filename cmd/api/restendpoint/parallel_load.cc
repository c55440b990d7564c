#include "cmd/api/restendpoint/parallel_load.h"

#include <utility>

#include "internal/sched/worker_pool.h"

namespace vornal::restendpoint {

ParallelLoad::ParallelLoad(sched::WorkerPool& pool, const log::Logger& logger)
    : pool_(pool), logger_(logger) {}

ParallelLoad::~ParallelLoad() { (void)Join(); }

void ParallelLoad::Start(std::string failure_message, absl::AnyInvocable<absl::Status() &&> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  pool_.Submit([this, message = std::move(failure_message), task = std::move(task)]() mutable {
    absl::Status status = std::move(task)();
    finished(std::move(status), message);
  });
}

void ParallelLoad::finished(absl::Status status, const std::string& failure_message) {
  if (!status.ok()) logger_.Error(failure_message, {{"error", status}});
  std::lock_guard<std::mutex> lock(mutex_);
  if (!status.ok() && first_failure_.ok()) first_failure_ = std::move(status);
  // Notified under the lock: the load may destroy this object as soon as it sees zero.
  if (--running_ == 0) done_.NotifyAll();
}

absl::Status ParallelLoad::Join() {
  std::unique_lock<std::mutex> lock(mutex_);
  done_.Wait(lock, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return running_ == 0; });
  return first_failure_;
}

}  // namespace vornal::restendpoint
