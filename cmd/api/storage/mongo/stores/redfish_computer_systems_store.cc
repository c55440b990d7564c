/*
 * Stores and reads computer system records under their device's identifier. The keys of the `oem`
 * map have one form in the database and another for callers: Upsert encodes them on the way in and
 * FindByID decodes them on the way out, so the two must change together.
 */
#include "cmd/api/storage/mongo/stores/redfish_computer_systems_store.h"

#include <optional>

#include "cmd/api/storage/mongo/map_keys.h"
#include "cmd/api/storage/mongo/stores/report_upsert.h"

namespace vornal::mongo {

MongoRedfishComputerSystemsDAO::MongoRedfishComputerSystemsDAO(const Database& db)
    : store_(db, "redfishComputerSystems", {"redfish computer system", "device"}) {}

std::unique_ptr<MongoRedfishComputerSystemsDAO> NewRedfishComputerSystemsDAO(const Database& db) {
  return std::make_unique<MongoRedfishComputerSystemsDAO>(db);
}

absl::StatusOr<model::RedfishComputerSystem> MongoRedfishComputerSystemsDAO::FindByID(
    const std::string& device_id) {
  ASSIGN_OR_RETURN(
      model::RedfishComputerSystem computer_system,
      support::FindRecordByID<model::RedfishComputerSystem>(store_.collection(), device_id));
  // Without this step callers would see the stored keys, and a later Upsert of the same record
  // would encode them a second time.
  decodeMapKeysFromStorage(computer_system.oem);
  return computer_system;
}

absl::Status MongoRedfishComputerSystemsDAO::Upsert(model::RedfishComputerSystem& computer_system) {
  RETURN_IF_ERROR(support::CheckReferences(store_.db(), computer_system));
  if (computer_system.id.empty()) return MissingDeviceID();
  // Stamped before the copy is taken, so the caller's record and the stored one carry the same
  // time. The caller's record keeps the new time even when a later step fails.
  computer_system.updated_at = support::Now();
  // The stored form is made from a copy, so the caller's record never shows the stored keys.
  model::RedfishComputerSystem stored = computer_system;
  encodeMapKeysForStorage(stored.oem);
  ASSIGN_OR_RETURN(const Document document, support::EncodeRecord(stored));
  return UpsertReport(store_, computer_system.id, document);
}

}  // namespace vornal::mongo
