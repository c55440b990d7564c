/*
 * Maps the service contract onto one record store bound to "services", which does the database
 * work. Only the listing builds a filter of its own; FindAll goes through it with a default
 * filter, so what counts as listed is decided in one place.
 */
#include "cmd/api/storage/mongo/stores/services_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {

MongoServicesDAO::MongoServicesDAO(const Database& db)
    : store_(db, "services", {"service", "service"}) {}

std::unique_ptr<MongoServicesDAO> NewServicesDAO(const Database& db) {
  return std::make_unique<MongoServicesDAO>(db);
}

absl::Status MongoServicesDAO::Create(model::Service& service) {
  return store_.Create(service, {}).status();
}

absl::StatusOr<std::vector<model::Service>> MongoServicesDAO::FindAll() {
  return FindAllWhere(dao::ServiceFilter{});
}

absl::StatusOr<std::vector<model::Service>> MongoServicesDAO::FindAllWhere(
    const dao::ServiceFilter& filter) {
  Query query;
  query.LiveOnly();
  // An equality on a list field holds when an element equals the value.
  if (filter.tag) query.Equal("tags", *filter.tag);
  // Conditions add up: a filter with only the tag "x" selects live, visible services whose "tags"
  // hold "x".
  if (!filter.include_non_visible) query.Equal("visible", true);
  return store_.List(query.Build());
}

absl::StatusOr<model::Service> MongoServicesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoServicesDAO::Update(model::Service& service) {
  return store_.Update(service, {.look_up_first = false, .count_modified = true}).status();
}

}  // namespace vornal::mongo
