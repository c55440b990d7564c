/*
 * Keeps one document per device in a collection of its own. Upsert stamps the caller's record,
 * encodes it and hands it to UpsertReport, which chooses between insert and replace; FindByID
 * reads the document back by the same identifier.
 */
#include "cmd/api/storage/mongo/stores/redfish_ethernet_interfaces_store.h"

#include "cmd/api/storage/mongo/stores/report_upsert.h"

namespace vornal::mongo {

MongoRedfishEthernetInterfacesDAO::MongoRedfishEthernetInterfacesDAO(const Database& db)
    : store_(db, "redfishEthernetInterfaces", {"redfish ethernet interfaces", "device"}) {}

std::unique_ptr<MongoRedfishEthernetInterfacesDAO> NewRedfishEthernetInterfacesDAO(
    const Database& db) {
  return std::make_unique<MongoRedfishEthernetInterfacesDAO>(db);
}

absl::StatusOr<model::RedfishEthernetInterfaces> MongoRedfishEthernetInterfacesDAO::FindByID(
    const std::string& device_id) {
  return support::FindRecordByID<model::RedfishEthernetInterfaces>(store_.collection(), device_id);
}

absl::Status MongoRedfishEthernetInterfacesDAO::Upsert(
    model::RedfishEthernetInterfaces& ethernet_interfaces) {
  RETURN_IF_ERROR(support::CheckReferences(store_.db(), ethernet_interfaces));
  if (ethernet_interfaces.id.empty()) return MissingDeviceID();
  // Set before encoding, so that the stored document and the caller's record carry the same time.
  // The record keeps the new time even when the write then fails.
  ethernet_interfaces.updated_at = support::Now();
  ASSIGN_OR_RETURN(const Document document, support::EncodeRecord(ethernet_interfaces));
  return UpsertReport(store_, ethernet_interfaces.id, document);
}

}  // namespace vornal::mongo
