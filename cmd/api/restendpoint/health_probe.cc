#include "cmd/api/restendpoint/health_probe.h"

#include <system_error>
#include <utility>

namespace vornal::restendpoint {

HealthProbe::HealthProbe(std::function<absl::Status()> check) : check_(std::move(check)) {}

HealthProbe::~HealthProbe() {
  absl::MutexLock lock(&mu_);
  if (thread_.joinable()) thread_.join();
}

absl::Status HealthProbe::Check(absl::Duration deadline) {
  const absl::Time until = absl::Now() + deadline;
  std::shared_ptr<Run> run;
  {
    absl::MutexLock lock(&mu_);
    bool under_way = false;
    if (current_ != nullptr) {
      absl::MutexLock run_lock(&current_->mu);
      under_way = !current_->done;
    }
    if (under_way) {
      run = current_;
    } else {
      // The last run has ended (or there was none): its thread is done or about to be.
      if (thread_.joinable()) thread_.join();
      run = std::make_shared<Run>();
      try {
        thread_ = std::thread([run, this] {
          absl::Status status = check_();
          absl::MutexLock run_lock(&run->mu);
          run->status = std::move(status);
          run->done = true;
        });
      } catch (const std::system_error&) {
        // The system's limit on threads: this check fails, the next one tries again.
        return absl::UnavailableError("no thread could be started for the health check");
      }
      current_ = run;
    }
  }
  absl::MutexLock run_lock(&run->mu);
  if (!run->mu.AwaitWithDeadline(absl::Condition(&run->done), until)) {
    return absl::DeadlineExceededError("The store did not answer in time");
  }
  return run->status;
}

}  // namespace vornal::restendpoint
