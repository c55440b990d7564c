#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_CHASSIS_TYPES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_CHASSIS_TYPES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"

namespace vornal::mongo {

// The chassis models of the hardware catalogue, in "chassisTypes". Written only by the
// catalogue import; no indexes, no relations, no delete, and listings do not look at a
// deletion mark.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoChassisTypesDAO : public dao::ChassisTypesDAO {
 public:
  explicit MongoChassisTypesDAO(const Database& db);

  absl::Status Create(model::ChassisType& chassis_type) override;
  absl::StatusOr<std::vector<model::ChassisType>> FindAll() override;
  absl::StatusOr<std::vector<model::ChassisType>> FindAllWhere(
      const dao::ChassisTypeFilter& filter) override;
  absl::StatusOr<model::ChassisType> FindByID(const std::string& id) override;
  absl::Status Update(model::ChassisType& chassis_type) override;

 private:
  const Database& db_;
  const Collection coll_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoChassisTypesDAO> NewChassisTypesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_CHASSIS_TYPES_STORE_H_
