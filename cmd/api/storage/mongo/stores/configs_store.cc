/*
 * Stores configs in the "configs" collection and finds them by identifier, by hash or by a file
 * they refer to. NewConfigsDAO ensures the indexes before it hands out the store, so the unique
 * hash index is in place before the first Create through it. Deletion only marks a record; the
 * queries by hash and by file set no condition on that mark, so they see deleted configs too.
 */
#include "cmd/api/storage/mongo/stores/configs_store.h"

#include <optional>
#include <string_view>

#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {

MongoConfigsDAO::MongoConfigsDAO(const Database& db)
    : db_(db), coll_(db.GetCollection("configs")) {}

std::vector<IndexModel> MongoConfigsDAO::Indexes() {
  std::vector<IndexModel> indexes;
  indexes.push_back(IndexModel::Ascending("agent"));
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  indexes.push_back(IndexModel::Ascending("files"));
  indexes.push_back(IndexModel::Ascending("hash").Unique());
  return indexes;
}

std::unique_ptr<MongoConfigsDAO> NewConfigsDAO(const Database& db) {
  auto store = std::make_unique<MongoConfigsDAO>(db);
  const absl::Status status =
      EnsureIndexes(db.GetCollection("configs"), MongoConfigsDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring config indexes exist", {{"error", status}});
  return store;
}

absl::Status MongoConfigsDAO::Create(model::Config& config) {
  // Runs before the identifier and creation time are set, so a failed reference check stores
  // nothing.
  RETURN_IF_ERROR(support::CheckReferences(db_, config));
  if (config.id.empty()) config.id = NewRecordID();
  config.created_at = support::Now();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(config));
  // A hash that is already stored makes the insert fail on the unique index, and that error goes
  // to the caller unchanged.
  RETURN_IF_ERROR(coll_.InsertOne(document));
  log::Debug("Created config", {{"config", config.id}});
  return absl::OkStatus();
}

absl::Status MongoConfigsDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  // The lookup is what turns an unknown identifier into ErrNotFound before anything is marked.
  ASSIGN_OR_RETURN(std::optional<Document> stored, support::FindDocumentByID(coll_, id));
  if (!stored.has_value()) return dao::ErrNotFound();
  RETURN_IF_ERROR(support::MarkDeleted(coll_, id, deleted_by_user_id, support::Now()));
  return absl::OkStatus();
}

absl::StatusOr<model::Config> MongoConfigsDAO::FindByHash(const util::List<std::uint8_t>& hash) {
  // Borrows the bytes of `hash` without copying them. The explicit length matters: a zero byte
  // inside the hash does not cut it short.
  const std::string_view bytes(reinterpret_cast<const char*>(hash.data()), hash.size());
  ASSIGN_OR_RETURN(std::optional<Document> document,
                   coll_.FindOne(Document{{"hash", Binary{bytes}}}));
  if (!document.has_value()) return dao::ErrNotFound();
  model::Config config;
  RETURN_IF_ERROR(support::DecodeRecord(document->view(), config));
  return config;
}

absl::StatusOr<std::vector<model::Config>> MongoConfigsDAO::FindAllByFileID(
    const std::string& file_id) {
  // MongoDB matches an array field when one element equals the value, so a config with files ["a",
  // "b"] is found by "b".
  ASSIGN_OR_RETURN(Cursor cursor, coll_.Find(Document{{"files", file_id}}, FindOptions()));
  std::vector<model::Config> configs;
  while (true) {
    ASSIGN_OR_RETURN(std::optional<DocumentView> document, cursor.Next());
    if (!document.has_value()) break;
    model::Config config;
    // One document that cannot be decoded fails the whole call; the configs gathered so far are
    // dropped rather than returned as a partial list.
    RETURN_IF_ERROR(support::DecodeRecord(*document, config));
    configs.push_back(std::move(config));
  }
  return configs;
}

absl::StatusOr<bool> MongoConfigsDAO::ExistsByFileIDAndAgentIDs(
    const std::string& file_id, const std::vector<std::string>& agent_ids) {
  // No agents means no match, so the answer is given without a query.
  if (agent_ids.empty()) return false;
  FindOptions options;
  // Only presence is asked for, so the identifier alone is fetched and nothing is decoded.
  options.projection = Document{{"_id", 1}};
  options.limit = 1;
  ASSIGN_OR_RETURN(std::optional<Document> found,
                   coll_.FindOne(Document{{"agent", Document{{"$in", Array::OfStrings(agent_ids)}}},
                                          {"files", file_id}},
                                 options));
  return found.has_value();
}

absl::StatusOr<model::Config> MongoConfigsDAO::FindByID(const std::string& id) {
  return support::FindRecordByID<model::Config>(coll_, id);
}

}  // namespace vornal::mongo
