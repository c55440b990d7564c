#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_LAMBDA_TRIGGER_TYPES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_LAMBDA_TRIGGER_TYPES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/model/lambda_trigger_type.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The kinds of event that can start a lambda, in "lambdaTriggerTypes". Written by the catalogue
// import; no indexes, no relations to keep. Listings take every document, marked deleted or not;
// deletion removes the document.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoLambdaTriggerTypesDAO : public dao::LambdaTriggerTypesDAO {
 public:
  explicit MongoLambdaTriggerTypesDAO(const Database& db);

  absl::Status Create(model::LambdaTriggerType& lambda_trigger_type) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::LambdaTriggerType>> FindAll() override;
  absl::StatusOr<std::vector<model::LambdaTriggerType>> FindAllWhere(
      const dao::LambdaTriggerTypeFilter& filter) override;
  absl::StatusOr<model::LambdaTriggerType> FindByID(const std::string& id) override;
  absl::Status Update(model::LambdaTriggerType& lambda_trigger_type) override;

 private:
  const RecordStore<model::LambdaTriggerType> store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoLambdaTriggerTypesDAO> NewLambdaTriggerTypesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_LAMBDA_TRIGGER_TYPES_STORE_H_
