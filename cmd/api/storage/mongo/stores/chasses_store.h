#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_CHASSES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_CHASSES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// Chassis in "chasses". Every relation of a chassis is kept on both sides by this store: the
// parent's "children", the devices' "chassis", the facility's, owning group's and owning team's
// "chasses". A change of the owning group or team is handed to the devices in the chassis and
// to its direct child chassis. OEM keys holding "." are stored with U+FF0E in their place.
//
// Writes are single-document operations without a transaction: a failure part-way through the
// reference upkeep leaves the steps before it in place and answers the failure.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoChassesDAO : public dao::ChassesDAO {
 public:
  // Takes the collection handles only; NewChassesDAO also ensures the indexes.
  explicit MongoChassesDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Chassis& chassis) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Chassis>> FindAllWhere(
      const dao::ChassisFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Chassis> FindByID(const std::string& id) override;
  absl::Status Update(model::Chassis& chassis) override;

 private:
  // Writes the chassis's owner to its devices and direct child chassis after the owning group
  // or team changed: the group, else the team, else `chassis`'s editor as owner user.
  absl::Status PropagateOwner(const model::Chassis& chassis, bool group_changed,
                              const model::Time& now);

  const Collection coll_;
  const Database& db_;
  const Collection devices_coll_;
  const Collection facilities_coll_;
  const Collection groups_coll_;
  const Collection teams_coll_;
};

// Ends the process ("Failed ensuring chassis indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoChassesDAO> NewChassesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_CHASSES_STORE_H_
