#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_AGENT_ACTIONS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_AGENT_ACTIONS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/agent_actions_dao.h"
#include "cmd/api/storage/model/agent_action.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// Agent actions in "agentActions": deliveries of an action to one device's agent and how far
// the agent got. They are never soft-deleted: listings have no deletion condition and
// DeleteByID removes the document. Every document carries the four progress flags.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoAgentActionsDAO : public dao::AgentActionsDAO {
 public:
  // Takes the collection handle only; NewAgentActionsDAO also ensures the indexes.
  explicit MongoAgentActionsDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::AgentAction& agent_action) override;
  absl::Status CreateMultiple(std::vector<model::AgentAction>& agent_actions) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::AgentAction>> FindAll() override;
  absl::StatusOr<std::vector<model::AgentAction>> FindAllWhere(
      const dao::AgentActionFilter& filter) override;
  absl::StatusOr<model::AgentAction> FindByID(const std::string& id) override;
  absl::Status Update(model::AgentAction& agent_action) override;

 private:
  const Database& db_;
  const Collection coll_;
};

// Ends the process ("Failed ensuring agent action indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoAgentActionsDAO> NewAgentActionsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_AGENT_ACTIONS_STORE_H_
