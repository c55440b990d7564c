#ifndef VORNAL_CMD_API_STORAGE_DAO_AGENT_ACTIONS_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_AGENT_ACTIONS_DAO_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/agent_action_filter.h"

namespace vornal::model {
struct AgentAction;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of agent actions (records of type model::AgentAction). Callers hold only
// this interface; the composition root chooses the implementation. Records travel by reference:
// writes may fill in the caller's record, finders answer records the caller owns, lists keep the
// store's order. A missing record is ErrNotFound() (store_errors.h); any other failure is the
// backing service's own error. Thread-safety: implementations are shared by all tasks and may be
// called concurrently.
class AgentActionsDAO {
 public:
  virtual ~AgentActionsDAO() = default;

  // Stores a new record. An empty identifier gets a new one; the identifier and the creation
  // time (and the update time, where the store keeps it) are written back into `agent_action`.
  // ErrNotFound() when a record it refers to does not exist; nothing is stored then.
  virtual absl::Status Create(model::AgentAction& agent_action) = 0;

  // Creates the agent actions one after the other as Create() does and answers the first
  // failure; those created before it stay stored. An empty list does nothing.
  virtual absl::Status CreateMultiple(std::vector<model::AgentAction>& agent_actions) = 0;

  // Removes the record for good. ErrNotFound() when there is none.
  virtual absl::Status DeleteByID(const std::string& id) = 0;

  // Every stored agent action, those that carry a deletion time included.
  virtual absl::StatusOr<std::vector<model::AgentAction>> FindAll() = 0;

  // The agent actions that meet every condition of `filter` (all of them for an empty filter).
  virtual absl::StatusOr<std::vector<model::AgentAction>> FindAllWhere(
      const AgentActionFilter& filter) = 0;

  // The record with that identifier, also when soft-deleted; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::AgentAction> FindByID(const std::string& id) = 0;

  // Replaces the whole stored record that bears `agent_action`'s identifier with it, setting the
  // update time to now where the record has one. ErrNotFound() when none bears the identifier.
  virtual absl::Status Update(model::AgentAction& agent_action) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_AGENT_ACTIONS_DAO_H_
