#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_HAT_TYPES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_HAT_TYPES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/model/hat_type.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The HAT models of the hardware catalogue, in "hatTypes". Written by the catalogue import; no
// indexes, no relations to keep. Listings take every document, marked deleted or not; deletion
// removes the document.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoHatTypesDAO : public dao::HatTypesDAO {
 public:
  explicit MongoHatTypesDAO(const Database& db);

  absl::Status Create(model::HatType& hat_type) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::HatType>> FindAll() override;
  absl::StatusOr<std::vector<model::HatType>> FindAllWhere(
      const dao::HatTypeFilter& filter) override;
  absl::StatusOr<model::HatType> FindByID(const std::string& id) override;
  absl::Status Update(model::HatType& hat_type) override;

 private:
  const RecordStore<model::HatType> store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoHatTypesDAO> NewHatTypesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_HAT_TYPES_STORE_H_
