#ifndef VORNAL_CMD_API_STORAGE_DAO_STATE_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_STATE_DAO_H_

#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vornal::dao {

// One agent to mark online, and the connection that holds its stream (empty for none).
struct AgentRenewal {
  std::string connection_id;
  std::string agent_id;
};

// The storage contract of which agents are online, shared by every process: an agent is
// online while its mark, renewed by the connection that holds its stream, has not expired.
//
// Thread-safety: implementations are shared by all tasks and may be called concurrently.
class StateDAO {
 public:
  virtual ~StateDAO() = default;

  // The agent recorded for the connection whose mark has not expired; the empty text (and
  // no error) when there is none.
  virtual absl::StatusOr<std::string> GetOnlineAgentIDByConnectionID(
      const std::string& connection_id) = 0;

  // The agents whose online mark has not expired; an empty list when none is.
  virtual absl::StatusOr<std::vector<std::string>> GetOnlineAgentIDs() = 0;

  // Marks the agent online until now plus the heartbeat period and records that the
  // connection belongs to it, with the same expiry.
  virtual absl::Status RenewAgentIsOnline(const std::string& connection_id,
                                          const std::string& agent_id) = 0;

  // RenewAgentIsOnline for each of `renewals`, in one round trip where the store can (a
  // process renewing thousands of tunnels every period). An error concerns them all.
  virtual absl::Status RenewAgentsAreOnline(std::span<const AgentRenewal> renewals) = 0;

  // The agents of `agent_ids` whose online mark has not expired, each once, in no fixed
  // order: GetOnlineAgentIDs met with `agent_ids`, which this default reads. A store that can
  // read the marks of the named agents alone does so, so that a question about a few agents
  // costs the store no read of every agent's mark.
  virtual absl::StatusOr<std::vector<std::string>> GetOnlineAgentIDsAmong(
      const std::vector<std::string>& agent_ids) {
    absl::StatusOr<std::vector<std::string>> online = GetOnlineAgentIDs();
    if (!online.ok()) return online.status();
    const std::unordered_set<std::string> asked(agent_ids.begin(), agent_ids.end());
    std::vector<std::string> among;
    for (std::string& agent_id : *online) {
      if (asked.contains(agent_id)) among.push_back(std::move(agent_id));
    }
    return among;
  }
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_STATE_DAO_H_
