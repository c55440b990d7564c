#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICE_TYPES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICE_TYPES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/device_types_dao.h"
#include "cmd/api/storage/model/device_type.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"

namespace vornal::mongo {

// The device models of the hardware catalogue, in "deviceTypes". Written only by the
// catalogue import; no indexes, no relations, no delete, and the listing answers the whole
// catalogue (its filter has no conditions).
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoDeviceTypesDAO : public dao::DeviceTypesDAO {
 public:
  explicit MongoDeviceTypesDAO(const Database& db);

  absl::Status Create(model::DeviceType& device_type) override;
  absl::StatusOr<std::vector<model::DeviceType>> FindAllWhere(
      const dao::DeviceTypeFilter& filter) override;
  absl::StatusOr<model::DeviceType> FindByID(const std::string& id) override;
  absl::Status Update(model::DeviceType& device_type) override;

 private:
  const Database& db_;
  const Collection coll_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoDeviceTypesDAO> NewDeviceTypesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_DEVICE_TYPES_STORE_H_
