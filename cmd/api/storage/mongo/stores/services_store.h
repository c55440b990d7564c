#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_SERVICES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_SERVICES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/model/service.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The services users can subscribe to, in "services". Written by the catalogue import; no
// indexes, no delete. The images a service names must exist when it is written; the image
// store adds to a service's "compatibleImages". Listings leave invisible services out unless
// asked for them.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoServicesDAO : public dao::ServicesDAO {
 public:
  explicit MongoServicesDAO(const Database& db);

  absl::Status Create(model::Service& service) override;
  // The visible services.
  absl::StatusOr<std::vector<model::Service>> FindAll() override;
  absl::StatusOr<std::vector<model::Service>> FindAllWhere(
      const dao::ServiceFilter& filter) override;
  absl::StatusOr<model::Service> FindByID(const std::string& id) override;
  // Replaces without reading first; ErrNotFound when the replace changed no document.
  absl::Status Update(model::Service& service) override;

 private:
  const RecordStore<model::Service> store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoServicesDAO> NewServicesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_SERVICES_STORE_H_
