#include "cmd/api/agentgrpcserver/online_renewer.h"

#include <limits>
#include <utility>

namespace vornal::agentgrpcserver {

OnlineRenewer::OnlineRenewer(dao::StateDAO& state, net::WorkerPool& pool)
    : state_(state),
      batches_(pool, std::numeric_limits<size_t>::max(),
               [this](std::vector<Entry>& batch) { Write(batch); }) {}

OnlineRenewer::~OnlineRenewer() = default;

void OnlineRenewer::Renew(std::string connection_id, std::string agent_id, log::Logger logger) {
  batches_.Add(
      Entry{dao::AgentRenewal{std::move(connection_id), std::move(agent_id)}, std::move(logger)});
}

void OnlineRenewer::Write(std::vector<Entry>& batch) {
  std::vector<dao::AgentRenewal> renewals;
  renewals.reserve(batch.size());
  for (Entry& entry : batch) renewals.push_back(std::move(entry.renewal));
  if (absl::Status renewed = state_.RenewAgentsAreOnline(renewals); !renewed.ok()) {
    for (const Entry& entry : batch) {
      entry.logger.Error("Failed renewing agent online state", {{"error", renewed}});
    }
  }
}

}  // namespace vornal::agentgrpcserver
