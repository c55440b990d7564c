/*
 * Stores actions as documents and reads them back, leaving encoding, decoding and the marking of
 * deletions to the support helpers. NewActionsDAO builds the store and ensures the indexes before
 * handing it over. Create checks references first and writes last, so a record that fails the
 * check is not inserted. Both listings go through FindAllWhere and leave out soft-deleted actions,
 * while FindByID still returns them.
 */
#include "cmd/api/storage/mongo/stores/actions_store.h"

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {
namespace {

constexpr char kActionsCollection[] = "actions";
constexpr char kActionsDecodeFailure[] = "Failed decoding action";

}  // namespace

MongoActionsDAO::MongoActionsDAO(const Database& db)
    : db_(db), coll_(db.GetCollection(kActionsCollection)) {}

std::vector<IndexModel> MongoActionsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  indexes.push_back(IndexModel::Ascending("devices"));
  // Actions do not carry "chasses"; the index is kept so that existing databases and new ones
  // end up with the same index set.
  indexes.push_back(IndexModel::Ascending("chasses"));
  indexes.push_back(IndexModel::Ascending("createdBy"));
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  return indexes;
}

std::unique_ptr<MongoActionsDAO> NewActionsDAO(const Database& db) {
  auto store = std::make_unique<MongoActionsDAO>(db);
  const absl::Status status =
      EnsureIndexes(db.GetCollection(kActionsCollection), MongoActionsDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring action indexes exist", {{"error", status}});
  return store;
}

absl::Status MongoActionsDAO::Create(model::Action& action) {
  // Runs before the record is touched, so a missing device leaves the caller's id and creation
  // time as they were.
  RETURN_IF_ERROR(support::CheckReferences(db_, action));
  // Id and creation time are set in the caller's record before encoding, so they remain there even
  // if the insert fails.
  if (action.id.empty()) action.id = NewRecordID();
  action.created_at = support::Now();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(action));
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created action", {{"action", action.id}});
  return absl::OkStatus();
}

absl::Status MongoActionsDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  RETURN_IF_ERROR(support::MarkDeleted(coll_, id, deleted_by_user_id, support::Now()));
  return absl::OkStatus();
}

absl::StatusOr<std::vector<model::Action>> MongoActionsDAO::FindAll() {
  return FindAllWhere(nullptr);
}

absl::StatusOr<std::vector<model::Action>> MongoActionsDAO::FindAllWhere(
    const model::Action* example) {
  Query query;
  query.LiveOnly();
  // Only a single device narrows the listing; a longer list is no condition at all.
  if (example != nullptr && example->device_ids.size() == 1) {
    // On an array field an equality condition matches a document whose array holds the value, so
    // "d1" finds actions for [d1] and for [d1, d2].
    query.Equal("devices", example->device_ids[0]);
  }
  return support::ListRecords<model::Action>(coll_, query.Build(), std::nullopt,
                                             kActionsDecodeFailure);
}

absl::StatusOr<model::Action> MongoActionsDAO::FindByID(const std::string& id) {
  return support::FindRecordByID<model::Action>(coll_, id);
}

}  // namespace vornal::mongo
