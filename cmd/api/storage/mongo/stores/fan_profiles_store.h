#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_FAN_PROFILES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_FAN_PROFILES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// Fan profiles in "fanProfiles". Devices name their profile in "fanProfile"; the profile keeps
// no list of them. Deleting a profile clears "fanProfile" on every device document that names
// it, deleted devices included, writing "devices" directly; the devices' cached copies are
// then dropped through the evictor.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` and the evictor
// outlive the store.
class MongoFanProfilesDAO : public dao::FanProfilesDAO {
 public:
  // Takes the collection handles only; NewFanProfilesDAO also ensures the indexes. `evictor`
  // may be null when devices are not cached.
  MongoFanProfilesDAO(const Database& db, dao::CachedRecordEvictor* evictor);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::FanProfile& fan_profile) override;
  // Soft-deletes the profile, then clears it from its devices one update at a time, each
  // stamped with the deletion time and the deleting user. A failure part-way returns the error
  // and leaves the profile deleted and the devices before it cleared (and evicted).
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::FanProfile>> FindAllWhere(
      const dao::FanProfileFilter& filter) override;
  absl::StatusOr<model::FanProfile> FindByID(const std::string& id) override;
  absl::Status Update(model::FanProfile& fan_profile) override;

 private:
  // Clears the profile `id` from every device that names it; appends to `touched` each device
  // an update was sent for, whatever its outcome.
  absl::Status ClearFromDevices(const std::string& id, const model::Time& at, const std::string& by,
                                std::vector<std::string>& touched);

  const Collection coll_;
  const Collection devices_;
  dao::CachedRecordEvictor* const evictor_;  // null: no cache to tell
};

// Ends the process ("Failed ensuring fan profile indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoFanProfilesDAO> NewFanProfilesDAO(const Database& db,
                                                       dao::CachedRecordEvictor* evictor);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_FAN_PROFILES_STORE_H_
