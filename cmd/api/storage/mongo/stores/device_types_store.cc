/*
 * Keeps device types in the "deviceTypes" collection, with the shared support helpers doing the
 * encoding, listing and lookup by identifier. Create and Update set times on the caller's object
 * before encoding it, so the stored document and the object carry the same values.
 */
#include "cmd/api/storage/mongo/stores/device_types_store.h"

#include <optional>

#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {

MongoDeviceTypesDAO::MongoDeviceTypesDAO(const Database& db)
    : db_(db), coll_(db.GetCollection("deviceTypes")) {}

std::unique_ptr<MongoDeviceTypesDAO> NewDeviceTypesDAO(const Database& db) {
  return std::make_unique<MongoDeviceTypesDAO>(db);
}

absl::Status MongoDeviceTypesDAO::Create(model::DeviceType& device_type) {
  const model::Time now = support::Now();
  if (device_type.id.empty()) device_type.id = NewRecordID();
  device_type.created_at = now;
  device_type.updated_at = now;
  // If encoding or the insert fails, the caller's object still keeps the identifier and times set
  // above.
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(device_type));
  return coll_.InsertOne(document);
}

absl::StatusOr<std::vector<model::DeviceType>> MongoDeviceTypesDAO::FindAllWhere(
    const dao::DeviceTypeFilter& /*filter*/) {
  return support::ListRecords<model::DeviceType>(coll_, Document(), std::nullopt,
                                                 "Failed decoding device type");
}

absl::StatusOr<model::DeviceType> MongoDeviceTypesDAO::FindByID(const std::string& id) {
  return support::FindRecordByID<model::DeviceType>(coll_, id);
}

absl::Status MongoDeviceTypesDAO::Update(model::DeviceType& device_type) {
  // Serves only as an existence check; the stored content is not merged into the new document.
  ASSIGN_OR_RETURN(std::optional<Document> stored,
                   support::FindDocumentByID(coll_, device_type.id));
  if (!stored.has_value()) return dao::ErrNotFound();
  device_type.updated_at = support::Now();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(device_type));
  // Replaces everything, so a creation time the caller did not carry over is not restored from the
  // stored record.
  ASSIGN_OR_RETURN(UpdateResult result,
                   coll_.ReplaceOne(Document{{"_id", device_type.id}}, document));
  // Catches a record removed after the lookup above.
  if (result.matched == 0) return dao::ErrNotFound();
  return absl::OkStatus();
}

}  // namespace vornal::mongo
