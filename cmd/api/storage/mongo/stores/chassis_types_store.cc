/*
 * Keeps chassis types in the "chassisTypes" collection, encoding and reading records through the
 * shared support helpers. Create and Update work on the caller's object, so the identifier and
 * times they set are visible to the caller afterwards. The two listings share one helper and
 * differ only in the filter they hand it.
 */
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"

#include <optional>

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {

MongoChassisTypesDAO::MongoChassisTypesDAO(const Database& db)
    : db_(db), coll_(db.GetCollection("chassisTypes")) {}

std::unique_ptr<MongoChassisTypesDAO> NewChassisTypesDAO(const Database& db) {
  return std::make_unique<MongoChassisTypesDAO>(db);
}

absl::Status MongoChassisTypesDAO::Create(model::ChassisType& chassis_type) {
  const model::Time now = support::Now();
  // An identifier chosen by the caller is kept; only an empty one is replaced.
  if (chassis_type.id.empty()) chassis_type.id = NewRecordID();
  chassis_type.created_at = now;
  chassis_type.updated_at = now;
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(chassis_type));
  return coll_.InsertOne(document);
}

absl::StatusOr<std::vector<model::ChassisType>> MongoChassisTypesDAO::FindAll() {
  return support::ListRecords<model::ChassisType>(coll_, Document(), std::nullopt,
                                                  "Failed decoding chassis type");
}

absl::StatusOr<std::vector<model::ChassisType>> MongoChassisTypesDAO::FindAllWhere(
    const dao::ChassisTypeFilter& filter) {
  Query query;
  query.IdIn(filter.ids);
  // An absent type adds no condition, so it does not narrow the result.
  if (filter.type.has_value()) query.Equal("type", *filter.type);
  return support::ListRecords<model::ChassisType>(coll_, query.Build(), std::nullopt,
                                                  "Failed decoding chassis type");
}

absl::StatusOr<model::ChassisType> MongoChassisTypesDAO::FindByID(const std::string& id) {
  return support::FindRecordByID<model::ChassisType>(coll_, id);
}

absl::Status MongoChassisTypesDAO::Update(model::ChassisType& chassis_type) {
  // Looked up before the time is set, so an unknown identifier returns with the caller's object
  // unchanged.
  ASSIGN_OR_RETURN(std::optional<Document> stored,
                   support::FindDocumentByID(coll_, chassis_type.id));
  if (!stored.has_value()) return dao::ErrNotFound();
  chassis_type.updated_at = support::Now();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(chassis_type));
  // The whole document is replaced, so the caller must pass a complete record, not only the
  // changed fields; nothing is merged in from the stored one.
  ASSIGN_OR_RETURN(UpdateResult result,
                   coll_.ReplaceOne(Document{{"_id", chassis_type.id}}, document));
  // Zero matches means the record went away between the lookup and the replace.
  if (result.matched == 0) return dao::ErrNotFound();
  log::Debug("Updated chassis type", {{"chassisType", chassis_type.id}});
  return absl::OkStatus();
}

}  // namespace vornal::mongo
