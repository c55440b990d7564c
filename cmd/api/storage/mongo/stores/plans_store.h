#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_PLANS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_PLANS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The plans under which services are offered, in "plans". Written by the catalogue import; no
// indexes, no delete. A plan's service must exist when it is written. Plans are listed only
// through FindAllWhere, cheapest first ("metadata.costs.amount.usd" ascending, plans without a
// price before all others); FindAll is not offered.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoPlansDAO : public dao::PlansDAO {
 public:
  explicit MongoPlansDAO(const Database& db);

  absl::Status Create(model::Plan& plan) override;
  // Always ErrUnsupportedOperation.
  absl::StatusOr<std::vector<model::Plan>> FindAll() override;
  absl::StatusOr<std::vector<model::Plan>> FindAllWhere(const dao::PlanFilter& filter,
                                                        const dao::Projection& projection) override;
  absl::StatusOr<model::Plan> FindByID(const std::string& id) override;
  // Replaces without reading first; ErrNotFound when the replace changed no document.
  absl::Status Update(model::Plan& plan) override;

 private:
  const RecordStore<model::Plan> store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoPlansDAO> NewPlansDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_PLANS_STORE_H_
