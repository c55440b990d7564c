#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_REDFISH_ETHERNET_INTERFACES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_REDFISH_ETHERNET_INTERFACES_STORE_H_

#include <memory>
#include <string>

#include "cmd/api/storage/dao/redfish_ethernet_interfaces_dao.h"
#include "cmd/api/storage/model/redfish_ethernet_interfaces.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The last list of Redfish Ethernet interfaces that each device's agent reported, in
// "redfishEthernetInterfaces" under the device's identifier. A report replaces the stored one
// whole; as for computer systems, two first reports at once may meet the duplicate-key error.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoRedfishEthernetInterfacesDAO : public dao::RedfishEthernetInterfacesDAO {
 public:
  explicit MongoRedfishEthernetInterfacesDAO(const Database& db);

  absl::StatusOr<model::RedfishEthernetInterfaces> FindByID(const std::string& device_id) override;
  // Sets the record's update time. InvalidArgument "A device id is required" for a record
  // without an identifier; nothing is read or written then.
  absl::Status Upsert(model::RedfishEthernetInterfaces& ethernet_interfaces) override;

 private:
  const StoreCore store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoRedfishEthernetInterfacesDAO> NewRedfishEthernetInterfacesDAO(
    const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_REDFISH_ETHERNET_INTERFACES_STORE_H_
