#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_FACILITIES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_FACILITIES_STORE_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// Facilities in "facilities". A facility that names no owner, on create and on update, is owned
// by its creator; the store keeps the facility in the "facilities" list of its owning group and
// owning team. Its own "chasses", "children" and "parent" are stored as the caller gives them.
// The store is not cached, but groups and teams are: every group or team it writes is handed to
// the evictor, when there is one.
//
// Writes are single-document operations without a transaction: a failure part-way through the
// reference upkeep leaves the steps before it in place and answers the failure.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` (and `evictor`,
// when given) outlive the store.
class MongoFacilitiesDAO : public dao::FacilitiesDAO {
 public:
  // Takes the collection handles only; NewFacilitiesDAO also ensures the indexes. `evictor` may
  // be null (nothing cached).
  explicit MongoFacilitiesDAO(const Database& db, dao::CachedRecordEvictor* evictor = nullptr);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Facility& facility) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Facility>> FindAllWhere(
      const dao::FacilityFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Facility> FindByID(const std::string& id) override;
  absl::Status Update(model::Facility& facility) override;

 private:
  // Hands the groups or teams just written to the evictor; empty identifiers are left out.
  void Evict(std::string_view kind, std::initializer_list<std::string> ids) const;

  const Database& db_;
  const Collection coll_;
  const Collection groups_coll_;
  const Collection teams_coll_;
  dao::CachedRecordEvictor* const evictor_;
};

// Ends the process ("Failed ensuring facility indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoFacilitiesDAO> NewFacilitiesDAO(const Database& db,
                                                     dao::CachedRecordEvictor* evictor = nullptr);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_FACILITIES_STORE_H_
