/*
 * Serves plan reads and writes through one RecordStore. Create, Update and FindByID hand over to
 * it directly, FindAllWhere first builds a query and a sort for it, and FindAll refuses without
 * touching the database.
 */
#include "cmd/api/storage/mongo/stores/plans_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {

MongoPlansDAO::MongoPlansDAO(const Database& db) : store_(db, "plans", {"plan", "plan"}) {}

std::unique_ptr<MongoPlansDAO> NewPlansDAO(const Database& db) {
  return std::make_unique<MongoPlansDAO>(db);
}

absl::Status MongoPlansDAO::Create(model::Plan& plan) { return store_.Create(plan, {}).status(); }

absl::StatusOr<std::vector<model::Plan>> MongoPlansDAO::FindAll() {
  return dao::ErrUnsupportedOperation();
}

absl::StatusOr<std::vector<model::Plan>> MongoPlansDAO::FindAllWhere(
    const dao::PlanFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  // An unset filter member adds no condition, so `visible` set to false selects hidden plans while
  // leaving it unset selects both kinds.
  if (filter.visible) query.Equal("visible", *filter.visible);
  if (filter.service_id) query.Equal("service", *filter.service_id);
  return store_.List(query.Build(), projection, Document{{"metadata.costs.amount.usd", 1}});
}

absl::StatusOr<model::Plan> MongoPlansDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoPlansDAO::Update(model::Plan& plan) {
  return store_.Update(plan, {.look_up_first = false, .count_modified = true}).status();
}

}  // namespace vornal::mongo
