#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_LAMBDAS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_LAMBDAS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/model/lambda.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Lua lambdas in "lambdas". Listings select by run-at device and trigger type only (the
// owners are the user service's to check); "{{nil}}" for either asks for documents without
// that key, so a lambda bound to no device (whose "runAtDevice" is left out) is found by it,
// while "triggerType" is always written and "{{nil}}" finds only documents written without it.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoLambdasDAO : public dao::LambdasDAO {
 public:
  // Takes the collection only; NewLambdasDAO also ensures the indexes.
  explicit MongoLambdasDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Lambda& lambda) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Lambda>> FindAllWhere(
      const dao::LambdaFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Lambda> FindByID(const std::string& id) override;
  absl::Status Update(model::Lambda& lambda) override;

 private:
  const RecordStore<model::Lambda> store_;
};

// Ends the process ("Failed ensuring lambda indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoLambdasDAO> NewLambdasDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_LAMBDAS_STORE_H_
