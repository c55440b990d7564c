#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_HATS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_HATS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// HATs, the add-on boards mounted on devices, in "hats". The store keeps the "hat" of the
// device a HAT names: set on creation (replacing whatever HAT the device named), moved when an
// update names another device, removed on deletion. A device that cannot be found fails only a
// deletion. Removing the reference leaves a device alone that meanwhile names another HAT.
//
// Devices are read through a cache: every device document the store writes is given to the
// evictor, when there is one, whatever the operation's outcome.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` (and `evictor`,
// when given) outlive the store.
class MongoHatsDAO : public dao::HatsDAO {
 public:
  // Takes the collection handles only; NewHatsDAO also ensures the indexes. `evictor` may be
  // null (nothing cached).
  explicit MongoHatsDAO(const Database& db, dao::CachedRecordEvictor* evictor = nullptr);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Hat& hat) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Hat>> FindAllWhere(const dao::HatFilter& filter,
                                                       const dao::Projection& projection) override;
  absl::StatusOr<model::Hat> FindByID(const std::string& id) override;
  absl::Status Update(model::Hat& hat) override;

 private:
  // Removes "hat" from device `device_id` while it names HAT `id`. A device that no longer
  // exists is logged, or with `missing_fails` answered as an error; one that names another HAT
  // is left as it is.
  absl::Status Unlink(const std::string& device_id, const std::string& id,
                      const support::Stamp& stamp, bool missing_fails) const;

  const RecordStore<model::Hat> store_;
  const Collection devices_coll_;
  dao::CachedRecordEvictor* const evictor_;  // null: no cache to tell
};

// Ends the process ("Failed ensuring hat indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoHatsDAO> NewHatsDAO(const Database& db,
                                         dao::CachedRecordEvictor* evictor = nullptr);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_HATS_STORE_H_
