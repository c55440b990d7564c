/*
 * Passes tag reads and writes to a RecordStore on the "tags" collection; both listings ask for
 * live documents, so one that carries a deletion mark is left out of them.
 */
#include "cmd/api/storage/mongo/stores/tags_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {

MongoTagsDAO::MongoTagsDAO(const Database& db) : store_(db, "tags", {"tag", "tag"}) {}

std::unique_ptr<MongoTagsDAO> NewTagsDAO(const Database& db) {
  return std::make_unique<MongoTagsDAO>(db);
}

absl::Status MongoTagsDAO::Create(model::Tag& tag) { return store_.Create(tag, {}).status(); }

absl::Status MongoTagsDAO::DeleteByID(const std::string& id) {
  return store_.DeleteDocument(id, {.look_up_first = true, .log_failures = true});
}

absl::StatusOr<std::vector<model::Tag>> MongoTagsDAO::FindAll() {
  return store_.List(Query().LiveOnly().Build());
}

// The filter is not read: whatever it holds, the answer is the same as that of FindAll.
absl::StatusOr<std::vector<model::Tag>> MongoTagsDAO::FindAllWhere(
    const dao::TagFilter& /*filter*/) {
  return store_.List(Query().LiveOnly().Build());
}

absl::StatusOr<model::Tag> MongoTagsDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoTagsDAO::Update(model::Tag& tag) { return store_.Update(tag); }

}  // namespace vornal::mongo
