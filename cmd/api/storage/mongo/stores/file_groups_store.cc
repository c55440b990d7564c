/*
 * Keeps file groups as documents, with each write going through the same steps: check the files
 * the group names, stamp the times, encode the record, then insert or replace the whole document.
 * The first step that fails ends the call, so nothing reaches the collection unless the checks
 * have passed. Deleting only marks a group: FindAllWhere() then leaves it out, while FindByID()
 * still returns it.
 */
#include "cmd/api/storage/mongo/stores/file_groups_store.h"

#include <optional>

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {
namespace {

constexpr char kFileGroupsCollection[] = "fileGroups";
constexpr char kFileGroupsDecodeFailure[] = "Failed decoding file group";

}  // namespace

MongoFileGroupsDAO::MongoFileGroupsDAO(const Database& db)
    : db_(db), coll_(db.GetCollection(kFileGroupsCollection)) {}

std::vector<IndexModel> MongoFileGroupsDAO::Indexes() {
  // The first two fields are the ones FindAllWhere() filters on.
  std::vector<IndexModel> indexes;
  indexes.push_back(IndexModel::Ascending("createdBy"));
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  indexes.push_back(IndexModel::Ascending("fileInfos"));
  return indexes;
}

std::unique_ptr<MongoFileGroupsDAO> NewFileGroupsDAO(const Database& db) {
  auto store = std::make_unique<MongoFileGroupsDAO>(db);
  const absl::Status status =
      EnsureIndexes(db.GetCollection(kFileGroupsCollection), MongoFileGroupsDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring file group indexes exist", {{"error", status}});
  return store;
}

absl::Status MongoFileGroupsDAO::Create(model::FileGroup& file_group) {
  RETURN_IF_ERROR(support::CheckReferences(db_, file_group));
  // A caller may bring its own identifier. A generated one stays in the caller's object even when
  // the insert below fails.
  if (file_group.id.empty()) file_group.id = NewRecordID();
  // One clock reading serves both fields, so a group that was never updated has equal times.
  const model::Time now = support::Now();
  file_group.created_at = now;
  file_group.updated_at = now;
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(file_group));
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created file group", {{"fileGroup", file_group.id}});
  return absl::OkStatus();
}

absl::Status MongoFileGroupsDAO::DeleteSoftlyByID(const std::string& id,
                                                  const std::string& deleted_by_user_id) {
  // The lookup turns an unknown identifier into NotFound before anything is written. It does not
  // leave out deleted groups, so deleting one again gets as far as MarkDeleted().
  ASSIGN_OR_RETURN(std::optional<Document> stored, support::FindDocumentByID(coll_, id));
  if (!stored.has_value()) return dao::ErrNotFound();
  RETURN_IF_ERROR(support::MarkDeleted(coll_, id, deleted_by_user_id, support::Now()));
  return absl::OkStatus();
}

absl::StatusOr<std::vector<model::FileGroup>> MongoFileGroupsDAO::FindAllWhere(
    const dao::FileGroupFilter& filter) {
  Query query;
  query.LiveOnly();
  // Without a creator in the filter, the live groups of all users are listed.
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  return support::ListRecords<model::FileGroup>(coll_, query.Build(), std::nullopt,
                                                kFileGroupsDecodeFailure);
}

absl::StatusOr<model::FileGroup> MongoFileGroupsDAO::FindByID(const std::string& id) {
  return support::FindRecordByID<model::FileGroup>(coll_, id);
}

absl::Status MongoFileGroupsDAO::Update(model::FileGroup& file_group) {
  RETURN_IF_ERROR(support::CheckReferences(db_, file_group));
  // Comes before the time is stamped, so an unknown group leaves the caller's updated_at as it
  // was.
  ASSIGN_OR_RETURN(std::optional<Document> stored, support::FindDocumentByID(coll_, file_group.id));
  if (!stored.has_value()) return dao::ErrNotFound();
  file_group.updated_at = support::Now();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(file_group));
  // The whole document is replaced, not merged: the caller must pass a complete record, since
  // nothing of the stored one is carried over.
  ASSIGN_OR_RETURN(UpdateResult result,
                   coll_.ReplaceOne(Document{{"_id", file_group.id}}, document));
  // The lookup above found the group, so no match here means that it was removed in between.
  if (result.matched == 0) return dao::ErrNotFound();
  log::Debug("Updated file group", {{"fileGroup", file_group.id}});
  return absl::OkStatus();
}

}  // namespace vornal::mongo
