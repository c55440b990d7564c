/*
 * Stores lambdas, leaving creation, soft deletion, reads and updates to store_. FindAllWhere is
 * where the work lies: it turns the filter into a live-only query and then either lists everything
 * that matches or fetches one page. Lambdas are not mirrored into other collections, so the writes
 * return a bare status.
 */
#include "cmd/api/storage/mongo/stores/lambdas_store.h"

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo {
namespace {

constexpr char kLambdasCollection[] = "lambdas";

}  // namespace

MongoLambdasDAO::MongoLambdasDAO(const Database& db)
    : store_(db, kLambdasCollection, {"lambda", "lambda"}) {}

std::vector<IndexModel> MongoLambdasDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // Covers the deletion mark, the creator, and two of the fields FindAllWhere selects by; name and
  // the owner fields have no index here.
  for (const char* field : {"createdBy", "deletedAt", "runAtDevice", "triggerType"}) {
    indexes.push_back(IndexModel::Ascending(field));
  }
  return indexes;
}

std::unique_ptr<MongoLambdasDAO> NewLambdasDAO(const Database& db) {
  auto store = std::make_unique<MongoLambdasDAO>(db);
  EnsureIndexesOrDie(db, kLambdasCollection, MongoLambdasDAO::Indexes(),
                     "Failed ensuring lambda indexes exist");
  return store;
}

absl::Status MongoLambdasDAO::Create(model::Lambda& lambda) {
  return store_.Create(lambda, {}).status();
}

absl::Status MongoLambdasDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  return store_.DeleteSoftly(id, deleted_by_user_id).status();
}

absl::StatusOr<std::vector<model::Lambda>> MongoLambdasDAO::FindAllWhere(
    const dao::LambdaFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  // A filter that is unset adds no condition, whereas one set to the "{{nil}}" marker asks for
  // documents that lack the key. All conditions must hold together.
  if (filter.name) query.EqualOrAbsent("name", *filter.name);
  if (filter.run_at_device_id) query.EqualOrAbsent("runAtDevice", *filter.run_at_device_id);
  if (filter.trigger_type_id) query.EqualOrAbsent("triggerType", *filter.trigger_type_id);
  if (filter.owner_group_id) query.EqualOrAbsent("ownerGroup", *filter.owner_group_id);
  if (filter.owner_team_id) query.EqualOrAbsent("ownerTeam", *filter.owner_team_id);
  if (filter.owner_user_id) query.EqualOrAbsent("ownerUser", *filter.owner_user_id);
  // Either a starting id or a positive limit asks for paging. With no starting id, a limit of 0
  // lists everything and a limit of 50 reads a first page; a starting id with a limit of 0 still
  // goes through the paged read.
  if (!filter.after_id.has_value() && filter.limit <= 0)
    return store_.List(query.Build(), projection);
  // The paged read bypasses store_.List, so it needs the collection, the converted projection and
  // the decode failure text handed over from store_. The limits and the read setting pass through
  // from the filter unchanged.
  return support::ListRecordsPage<model::Lambda>(
      store_.collection(), query.Build(), filter.after_id,
      {.limit = filter.limit,
       .limit_bytes = filter.limit_bytes,
       .record_bytes = filter.record_bytes,
       .read = filter.page_read},
      support::ProjectionDocument(projection), store_.decode_failure_text());
}

absl::StatusOr<model::Lambda> MongoLambdasDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoLambdasDAO::Update(model::Lambda& lambda) { return store_.Update(lambda); }

}  // namespace vornal::mongo
