#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_TEAMS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_TEAMS_STORE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/team.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Teams in "teams". The owner is always a member: a record whose member list lacks its owner
// gets the owner appended before it is written. The store keeps each member user's "teams"
// set; deleting a team hands every chassis, device and facility whose "ownerTeam" names it
// (deleted ones too) to the deleting user. The team's own "chasses", "devices" and
// "facilities" sets belong to the stores of those records and are only carried along.
//
// Chassis and devices are read through a cache: the ones a deletion hands over are given to the
// evictor, when there is one, after their collection's update (whatever its outcome).
//
// Writes are single-document or single-collection operations without a transaction: a failure
// part-way leaves the steps before it in place and answers the failure.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` (and `evictor`,
// when given) outlive the store.
class MongoTeamsDAO : public dao::TeamsDAO {
 public:
  // Takes the collection handles only; NewTeamsDAO also ensures the indexes. `evictor` may be
  // null (nothing cached).
  explicit MongoTeamsDAO(const Database& db, dao::CachedRecordEvictor* evictor = nullptr);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Team& team) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Team>> FindAllWhere(const dao::TeamFilter& filter) override;
  absl::StatusOr<model::Team> FindByID(const std::string& id) override;
  absl::Status Update(model::Team& team) override;

 private:
  // Hands the documents of `coll` owned by team `id` to the deleting user; answers how many
  // changed. `kind` is the cache's word for them (empty: not cached).
  absl::StatusOr<std::int64_t> HandOver(const Collection& coll, std::string_view kind,
                                        const std::string& id, const support::Stamp& stamp) const;

  const RecordStore<model::Team> store_;
  const Collection users_coll_;
  const Collection chasses_coll_;
  const Collection devices_coll_;
  const Collection facilities_coll_;
  dao::CachedRecordEvictor* const evictor_;  // null: no cache to tell
};

// Ends the process ("Failed ensuring teams indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoTeamsDAO> NewTeamsDAO(const Database& db,
                                           dao::CachedRecordEvictor* evictor = nullptr);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_TEAMS_STORE_H_
