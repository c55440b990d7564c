#include "cmd/api/agentgrpcserver/online_renewer.h"

#include <utility>

#include "internal/net/worker_pool.h"

namespace vornal::agentgrpcserver {

OnlineRenewer::OnlineRenewer(dao::StateDAO& state, net::WorkerPool& pool)
    : state_(state), pool_(pool) {}

OnlineRenewer::~OnlineRenewer() { WaitIdleForTest(); }

void OnlineRenewer::Renew(std::string connection_id, std::string agent_id, log::Logger logger) {
  const std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(dao::AgentRenewal{std::move(connection_id), std::move(agent_id)});
  loggers_.push_back(std::move(logger));
  if (writing_) return;
  writing_ = true;
  pool_.Submit([this] { Write(); });
}

void OnlineRenewer::Write() {
  std::vector<dao::AgentRenewal> batch;
  std::vector<log::Logger> loggers;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      if (queued_.empty()) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
      batch.swap(queued_);
      loggers.swap(loggers_);
    }
    if (absl::Status renewed = state_.RenewAgentsAreOnline(batch); !renewed.ok()) {
      for (const log::Logger& logger : loggers) {
        logger.Error("Failed renewing agent online state", {{"error", renewed}});
      }
    }
    batch.clear();
    loggers.clear();
  }
}

void OnlineRenewer::WaitIdleForTest() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !writing_; });
}

}  // namespace vornal::agentgrpcserver
