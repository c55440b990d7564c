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
  // Who may withdraw the mark: the agent's newest tunnel, from its announcement on, while
  // nothing else renews the mark.
  enum class Hold {
    // A renewal of anything but a tunnel (a call, an exchange): the mark has no holder any
    // more and lapses at its expiry.
    kNone,
    // A tunnel's periodic renewal: the holder, whichever it is, stays.
    kKeep,
    // The announcement of a tunnel: it holds the mark.
    kTake,
  };

  std::string connection_id;
  std::string agent_id;
  Hold hold = Hold::kNone;
  // The tunnel's own identifier, unique among every process's tunnels (a connection may carry
  // one tunnel after another of the same agent): for kKeep, kTake and withdrawals.
  std::string holder = {};
};

// The storage contract of which agents are online, shared by every process: an agent is
// online while its mark, renewed by the connection that holds its stream, has not expired. A
// mark lives twice the heartbeat setting, so that a renewal that comes late by up to a whole
// heartbeat period leaves it standing; a stream that ends in an orderly way withdraws the mark
// it renewed last instead of leaving it to lapse.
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

  // Marks the agent online until now plus twice the heartbeat setting and records that the
  // connection belongs to it, with the same expiry; the mark is left to no holder (see
  // AgentRenewal::Hold).
  virtual absl::Status RenewAgentIsOnline(const std::string& connection_id,
                                          const std::string& agent_id) = 0;

  // RenewAgentIsOnline for each of `renewals`, each with its hold, in one round trip where the
  // store can (a process renewing thousands of tunnels every period). An error concerns them
  // all.
  virtual absl::Status RenewAgentsAreOnline(std::span<const AgentRenewal> renewals) = 0;

  // For each of `withdrawals` (a tunnel that ends, with its connection, agent and holder),
  // removes the agent's mark, and the connection's record of it, when that tunnel still holds
  // the mark: the announcement of a newer tunnel of the agent, in any process, or a renewal by
  // anything but a tunnel since keeps the mark to its expiry. An empty holder holds nothing. In
  // one round trip where the store can. An error concerns them all.
  virtual absl::Status WithdrawAgentsOnline(std::span<const AgentRenewal> withdrawals) = 0;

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
