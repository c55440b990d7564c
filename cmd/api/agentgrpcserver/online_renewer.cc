/*
 * Gathers changes to agents' online marks and writes them to the state store in batches on the
 * worker pool. Renew, RenewHeld and Withdraw put an entry into queued_ under mu_, and a newer
 * entry for an agent replaces one still waiting. The flag writing_ allows one Run at a time, which
 * takes batches in the order of order_ until none is left. The destructor waits for that run,
 * since the pool task uses this object.
 */
#include "cmd/api/agentgrpcserver/online_renewer.h"

#include <utility>

#include "internal/sched/worker_pool.h"

namespace vornal::agentgrpcserver {

OnlineRenewer::OnlineRenewer(dao::StateDAO& state, sched::WorkerPool& pool)
    : state_(state), pool_(pool) {}

OnlineRenewer::~OnlineRenewer() { WaitIdleForTest(); }

void OnlineRenewer::Renew(std::string connection_id, std::string agent_id, log::Logger logger,
                          Failed failed) {
  const std::lock_guard<std::mutex> lock(mu_);
  Queue(Entry{dao::AgentRenewal{std::move(connection_id), std::move(agent_id)}, std::move(logger),
              std::move(failed)});
}

// Takes no failure callback, so a failed write of this renewal is only logged.
void OnlineRenewer::RenewHeld(std::string connection_id, std::string agent_id, std::string holder,
                              log::Logger logger) {
  const std::lock_guard<std::mutex> lock(mu_);
  Queue(Entry{dao::AgentRenewal{std::move(connection_id), std::move(agent_id),
                                dao::AgentRenewal::Hold::kKeep, std::move(holder)},
              std::move(logger), nullptr});
}

void OnlineRenewer::Withdraw(std::string connection_id, std::string agent_id, std::string holder,
                             log::Logger logger) {
  const std::lock_guard<std::mutex> lock(mu_);
  // A waiting entry of another holder wins: if holder B has queued a renewal, a late withdrawal by
  // A is dropped instead of replacing it.
  if (auto it = queued_.find(agent_id);
      it != queued_.end() && it->second.renewal.holder != holder) {
    return;
  }
  Queue(Entry{dao::AgentRenewal{std::move(connection_id), std::move(agent_id),
                                dao::AgentRenewal::Hold::kNone, std::move(holder)},
              std::move(logger), nullptr, true});
}

// The caller must hold mu_. A replaced entry keeps its place in order_, so an id stands there
// once, and its failure callback is dropped without being called.
void OnlineRenewer::Queue(Entry entry) {
  std::string agent_id = entry.renewal.agent_id;
  if (auto it = queued_.find(agent_id); it != queued_.end()) {
    it->second = std::move(entry);
  } else {
    queued_.emplace(agent_id, std::move(entry));
    order_.push_back(std::move(agent_id));
  }
  StartRun();
}

void OnlineRenewer::StartRun() {
  if (writing_) return;
  // Set before the task starts, so that calls arriving in between do not submit a second one.
  writing_ = true;
  pool_.Submit([this] { Run(); });
}

size_t OnlineRenewer::QueuedForTest() {
  const std::lock_guard<std::mutex> lock(mu_);
  return queued_.size();
}

void OnlineRenewer::WaitIdleForTest() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this]() ABSL_NO_THREAD_SAFETY_ANALYSIS { return !writing_; });
}

void OnlineRenewer::Run() {
  std::vector<Entry> batch;
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(mu_);
      // Emptiness is checked and writing_ cleared under one lock, so an entry queued afterwards
      // starts a new run and is not left waiting.
      if (order_.empty()) {
        writing_ = false;
        idle_.notify_all();
        return;
      }
      while (!order_.empty() && batch.size() < kMaxBatch) {
        auto it = queued_.find(order_.front());
        order_.pop_front();
        batch.push_back(std::move(it->second));
        queued_.erase(it);
      }
    }
    // Runs without the lock, so callers can go on queueing during a slow write, and a failure
    // callback may itself call Renew.
    Write(batch);
    batch.clear();
  }
}

void OnlineRenewer::Write(std::vector<Entry>& batch) {
  // One agent has one entry in a batch, so the two calls' order does not matter.
  std::vector<dao::AgentRenewal> renewals;
  std::vector<dao::AgentRenewal> withdrawals;
  renewals.reserve(batch.size());
  for (Entry& entry : batch) {
    (entry.withdraw ? withdrawals : renewals).push_back(entry.renewal);
  }
  if (!renewals.empty()) {
    // The store gives one status for the whole batch, so a failure is reported to every renewal in
    // it.
    if (absl::Status renewed = state_.RenewAgentsAreOnline(renewals); !renewed.ok()) {
      for (Entry& entry : batch) {
        if (entry.withdraw) continue;
        entry.logger.Error("Failed renewing agent online state", {{"error", renewed}});
        if (entry.failed) std::move(entry.failed)(renewed);
      }
    }
  }
  if (!withdrawals.empty()) {
    // The mark then lapses at its expiry, as when the process ends abruptly.
    if (absl::Status withdrawn = state_.WithdrawAgentsOnline(withdrawals); !withdrawn.ok()) {
      for (Entry& entry : batch) {
        if (entry.withdraw) {
          entry.logger.Warn("Failed withdrawing agent online state", {{"error", withdrawn}});
        }
      }
    }
  }
}

}  // namespace vornal::agentgrpcserver
