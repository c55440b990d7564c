/*
 * Hands each HAT type operation to one RecordStore on "hatTypes", adding little more than the
 * query and the delete options, as there are no related documents to update.
 */
#include "cmd/api/storage/mongo/stores/hat_types_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {

MongoHatTypesDAO::MongoHatTypesDAO(const Database& db)
    : store_(db, "hatTypes", {"hat type", "hatType"}) {}

std::unique_ptr<MongoHatTypesDAO> NewHatTypesDAO(const Database& db) {
  return std::make_unique<MongoHatTypesDAO>(db);
}

absl::Status MongoHatTypesDAO::Create(model::HatType& hat_type) {
  // The store answers the time of the write, which the HAT store uses to stamp devices; here the
  // status is enough.
  return store_.Create(hat_type, {}).status();
}

absl::Status MongoHatTypesDAO::DeleteByID(const std::string& id) {
  return store_.DeleteDocument(id, {.look_up_first = true, .log_failures = true});
}

absl::StatusOr<std::vector<model::HatType>> MongoHatTypesDAO::FindAll() {
  return store_.List(Query().LiveOnly().Build());
}

absl::StatusOr<std::vector<model::HatType>> MongoHatTypesDAO::FindAllWhere(
    const dao::HatTypeFilter& /*filter*/) {
  // The filter adds no term, so this lists the same as FindAll.
  return store_.List(Query().LiveOnly().Build());
}

absl::StatusOr<model::HatType> MongoHatTypesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoHatTypesDAO::Update(model::HatType& hat_type) { return store_.Update(hat_type); }

}  // namespace vornal::mongo
