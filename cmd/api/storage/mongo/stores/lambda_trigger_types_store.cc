/*
 * Stores lambda trigger types by handing each call to store_, with no index set-up and no writes
 * to other collections.
 */
#include "cmd/api/storage/mongo/stores/lambda_trigger_types_store.h"

namespace vornal::mongo {

MongoLambdaTriggerTypesDAO::MongoLambdaTriggerTypesDAO(const Database& db)
    : store_(db, "lambdaTriggerTypes", {"lambda trigger type", "lambdaTriggerType"}) {}

std::unique_ptr<MongoLambdaTriggerTypesDAO> NewLambdaTriggerTypesDAO(const Database& db) {
  return std::make_unique<MongoLambdaTriggerTypesDAO>(db);
}

absl::Status MongoLambdaTriggerTypesDAO::Create(model::LambdaTriggerType& lambda_trigger_type) {
  return store_.Create(lambda_trigger_type, {}).status();
}

absl::Status MongoLambdaTriggerTypesDAO::DeleteByID(const std::string& id) {
  // Unlike the soft deletion of other stores, this removes the document, so a later FindByID has
  // nothing to return. The options ask for a lookup before the removal and for failures to be
  // logged.
  return store_.DeleteDocument(id, {.look_up_first = true, .log_failures = true});
}

absl::StatusOr<std::vector<model::LambdaTriggerType>> MongoLambdaTriggerTypesDAO::FindAll() {
  // An empty selector matches every document; there is no live-only condition here.
  return store_.List(Document());
}

absl::StatusOr<std::vector<model::LambdaTriggerType>> MongoLambdaTriggerTypesDAO::FindAllWhere(
    const dao::LambdaTriggerTypeFilter& /*filter*/) {
  // The filter is ignored, so the result is the same as that of FindAll.
  return store_.List(Document());
}

absl::StatusOr<model::LambdaTriggerType> MongoLambdaTriggerTypesDAO::FindByID(
    const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoLambdaTriggerTypesDAO::Update(model::LambdaTriggerType& lambda_trigger_type) {
  return store_.Update(lambda_trigger_type);
}

}  // namespace vornal::mongo
