/*
 * Stores templates through a RecordStore on the "templates" collection. Creation and update switch
 * off some of the record store's steps through their options, and a listing by example is built up
 * as a query.
 */
#include "cmd/api/storage/mongo/stores/templates_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {

MongoTemplatesDAO::MongoTemplatesDAO(const Database& db)
    : store_(db, "templates", {"template", "template"}) {}

std::unique_ptr<MongoTemplatesDAO> NewTemplatesDAO(const Database& db) {
  return std::make_unique<MongoTemplatesDAO>(db);
}

absl::Status MongoTemplatesDAO::Create(model::Template& tmpl) {
  return store_.Create(tmpl, {.check_references = false}).status();
}

absl::StatusOr<std::vector<model::Template>> MongoTemplatesDAO::FindAll() {
  return store_.List(Document());
}

absl::StatusOr<std::vector<model::Template>> MongoTemplatesDAO::FindAllWhere(
    const model::Template* example) {
  // Conditions add up: an example with both name and service selects documents that match the two,
  // one with just a name leaves the service open, and a null or blank example lists all templates.
  Query query;
  if (example != nullptr) {
    if (!example->name.empty()) query.Equal("name", example->name);
    if (!example->service_id.empty()) query.Equal("service", example->service_id);
  }
  return store_.List(query.Build());
}

absl::StatusOr<model::Template> MongoTemplatesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoTemplatesDAO::Update(model::Template& tmpl) {
  return store_.Update(tmpl, {.look_up_first = false, .stamp_updated_at = false}).status();
}

}  // namespace vornal::mongo
