#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_SERVICE_INSTANCES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_SERVICE_INSTANCES_STORE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/model/service_instance.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Service instances in "serviceInstances": a user's subscription to a service under a plan,
// with the devices reserved for it. The store marks each device the instance names as held by
// it ("reservedAt", "reservedByServiceInstance") and releases it again when the instance drops
// it or is deleted; it adds the instance to its user's "serviceInstances" set on creation and
// removes it on deletion. Claiming a free device is the device store's reservation, made before
// the instance is created.
//
// A device is released only while no other instance holds it: when two instances name one
// device, the later one holds it, and dropping or deleting the earlier one leaves it alone.
//
// Devices are read through a cache: every device document the store writes is given to the
// evictor, when there is one, whatever the operation's outcome.
//
// Writes are single-document operations without a transaction: a failure part-way leaves the
// steps before it in place and answers the failure.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` (and `evictor`,
// when given) outlive the store.
class MongoServiceInstancesDAO : public dao::ServiceInstancesDAO {
 public:
  // Takes the collection handles only; NewServiceInstancesDAO also ensures the indexes.
  // `evictor` may be null (nothing cached).
  explicit MongoServiceInstancesDAO(const Database& db,
                                    dao::CachedRecordEvictor* evictor = nullptr);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::ServiceInstance& service_instance) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  // With a service tag, only the instances whose service lists exactly that tag; a service that
  // cannot be read fails the whole listing.
  absl::StatusOr<std::vector<model::ServiceInstance>> FindAllWhere(
      const dao::ServiceInstanceFilter& filter) override;
  absl::StatusOr<model::ServiceInstance> FindByID(const std::string& id) override;
  // Not found also when the replace changed nothing.
  absl::Status Update(model::ServiceInstance& service_instance) override;

 private:
  // Marks device `device_id` as held by instance `id` since `stamp.at`, logging `done`.
  absl::Status Hold(const std::string& device_id, const std::string& id,
                    const support::Stamp& stamp, std::string_view done) const;
  // Takes the reservation keys `keys` from device `device_id` unless another instance than
  // `id` holds it, logging "Updated device to unset fk".
  absl::Status Release(const std::string& device_id, const std::string& id,
                       const std::vector<std::string_view>& keys,
                       const support::Stamp& stamp) const;
  // Whether the service `service_id` lists `tag` among its tags.
  absl::StatusOr<bool> ServiceHasTag(const std::string& service_id, const std::string& tag) const;

  const RecordStore<model::ServiceInstance> store_;
  const Collection devices_coll_;
  const Collection services_coll_;
  const Collection users_coll_;
  dao::CachedRecordEvictor* const evictor_;  // null: no cache to tell
};

// Ends the process ("Failed ensuring service instance indexes exist") when the indexes cannot
// be ensured.
std::unique_ptr<MongoServiceInstancesDAO> NewServiceInstancesDAO(
    const Database& db, dao::CachedRecordEvictor* evictor = nullptr);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_SERVICE_INSTANCES_STORE_H_
