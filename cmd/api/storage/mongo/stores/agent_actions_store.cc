/*
 * Keeps agent actions as whole documents: creates insert one, updates replace it and deletes
 * remove it. Create and Update check the referenced action and device before writing, and a lookup
 * comes ahead of updates and deletes so that an unknown id gives not-found. Lookup and write are
 * separate steps, so a document may go away between them, which the match and delete counts
 * reveal. The two listings differ in their condition and decode through the same helper.
 */
#include "cmd/api/storage/mongo/stores/agent_actions_store.h"

#include <optional>

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {
namespace {

constexpr char kAgentActionsCollection[] = "agentActions";
constexpr char kAgentActionsDecodeFailure[] = "Failed decoding agent action";

}  // namespace

MongoAgentActionsDAO::MongoAgentActionsDAO(const Database& db)
    : db_(db), coll_(db.GetCollection(kAgentActionsCollection)) {}

std::vector<IndexModel> MongoAgentActionsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  indexes.push_back(IndexModel::Ascending("action"));
  // Agent actions carry no creator; the index keeps the collection's index set the same in
  // every database.
  indexes.push_back(IndexModel::Ascending("createdBy"));
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  indexes.push_back(IndexModel::Ascending("device"));
  return indexes;
}

std::unique_ptr<MongoAgentActionsDAO> NewAgentActionsDAO(const Database& db) {
  auto store = std::make_unique<MongoAgentActionsDAO>(db);
  const absl::Status status =
      EnsureIndexes(db.GetCollection(kAgentActionsCollection), MongoAgentActionsDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring agent action indexes exist", {{"error", status}});
  return store;
}

absl::Status MongoAgentActionsDAO::Create(model::AgentAction& agent_action) {
  // An empty action or device reference passes; a named one must exist. On failure the record has
  // not been touched.
  RETURN_IF_ERROR(support::CheckReferences(db_, agent_action));
  if (agent_action.id.empty()) agent_action.id = NewRecordID();
  // The update time keeps what the caller gave (normally the zero time) until an Update.
  agent_action.created_at = support::Now();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(agent_action));
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created agent action", {{"agentAction", agent_action.id}});
  return absl::OkStatus();
}

// Inserts one by one and stops at the first error without undoing earlier inserts. If the second
// of three fails, the first stays stored and the third keeps its empty id. An empty vector
// succeeds.
absl::Status MongoAgentActionsDAO::CreateMultiple(std::vector<model::AgentAction>& agent_actions) {
  log::Trace("MongoAgentActionsDAO:CreateMultiple()");
  for (model::AgentAction& agent_action : agent_actions) {
    RETURN_IF_ERROR(Create(agent_action));
  }
  return absl::OkStatus();
}

absl::Status MongoAgentActionsDAO::DeleteByID(const std::string& id) {
  // DeleteOne reports an unmatched id as a count of 0, not as an error, so this lookup is what
  // turns an unknown id into not-found.
  RETURN_IF_ERROR(FindByID(id).status());
  const absl::StatusOr<std::int64_t> deleted = coll_.DeleteOne(Document{{"_id", id}});
  if (!deleted.ok()) {
    log::Error("Failed deleting agent action", {{"error", deleted.status()}});
    return deleted.status();
  }
  // Gone between the lookup and the delete: what was asked for holds.
  if (*deleted == 0) {
    log::Error("Failed deleting agent action: (no rows deleted)", {{"agentAction", id}});
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<model::AgentAction>> MongoAgentActionsDAO::FindAll() {
  return support::ListRecords<model::AgentAction>(coll_, Document(), std::nullopt,
                                                  kAgentActionsDecodeFailure);
}

absl::StatusOr<std::vector<model::AgentAction>> MongoAgentActionsDAO::FindAllWhere(
    const dao::AgentActionFilter& filter) {
  Query query;
  // Each filter field is optional: unset adds no condition, while a set false does. With device d1
  // and sent false, a document must meet both conditions.
  if (filter.action_id) query.Equal("action", *filter.action_id);
  if (filter.action_verb) query.Equal("actionVerb", *filter.action_verb);
  if (filter.device_id) query.Equal("device", *filter.device_id);
  if (filter.sent) query.Equal("sent", *filter.sent);
  if (filter.received) query.Equal("received", *filter.received);
  if (filter.attempted) query.Equal("attempted", *filter.attempted);
  if (filter.succeeded) query.Equal("succeeded", *filter.succeeded);
  return support::ListRecords<model::AgentAction>(coll_, query.Build(), std::nullopt,
                                                  kAgentActionsDecodeFailure);
}

absl::StatusOr<model::AgentAction> MongoAgentActionsDAO::FindByID(const std::string& id) {
  return support::FindRecordByID<model::AgentAction>(coll_, id);
}

absl::Status MongoAgentActionsDAO::Update(model::AgentAction& agent_action) {
  RETURN_IF_ERROR(support::CheckReferences(db_, agent_action));
  ASSIGN_OR_RETURN(std::optional<Document> stored,
                   support::FindDocumentByID(coll_, agent_action.id));
  if (!stored.has_value()) return dao::ErrNotFound();
  // Changes the caller's record before the write, so the new time stays in it even if the replace
  // fails.
  agent_action.updated_at = support::Now();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(agent_action));
  // Replaces the whole document, so a caller should start from a record it has read; a field left
  // at its default overwrites the stored value.
  ASSIGN_OR_RETURN(UpdateResult result,
                   coll_.ReplaceOne(Document{{"_id", agent_action.id}}, document));
  // The match count is by id, so 0 means the document was removed after the lookup.
  if (result.matched == 0) return dao::ErrNotFound();
  log::Debug("Updated agent action", {{"agentAction", agent_action.id}});
  return absl::OkStatus();
}

}  // namespace vornal::mongo
