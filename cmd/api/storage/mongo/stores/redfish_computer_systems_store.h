#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_REDFISH_COMPUTER_SYSTEMS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_REDFISH_COMPUTER_SYSTEMS_STORE_H_

#include <memory>
#include <string>

#include "cmd/api/storage/dao/redfish_computer_systems_dao.h"
#include "cmd/api/storage/model/redfish_computer_system.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The last Redfish computer system that each device's agent reported, in
// "redfishComputerSystems" under the device's identifier. A report replaces the stored one
// whole. Every "." in a key of the OEM object (and of the objects nested in it as values) is
// stored as U+FF0E and turned back on reading; the caller's record keeps its plain keys.
//
// The existence test and the write are separate commands: two first reports for one device at
// once may both insert, and the second then fails with the duplicate-key error.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoRedfishComputerSystemsDAO : public dao::RedfishComputerSystemsDAO {
 public:
  explicit MongoRedfishComputerSystemsDAO(const Database& db);

  absl::StatusOr<model::RedfishComputerSystem> FindByID(const std::string& device_id) override;
  // Sets the record's update time. InvalidArgument "A device id is required" for a record
  // without an identifier; nothing is read or written then.
  absl::Status Upsert(model::RedfishComputerSystem& computer_system) override;

 private:
  const StoreCore store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoRedfishComputerSystemsDAO> NewRedfishComputerSystemsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_REDFISH_COMPUTER_SYSTEMS_STORE_H_
