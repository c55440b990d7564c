/*
 * Serves pipelines from one collection by handing each call to a generic record store. The code
 * here adds a unique index on the name and the condition for listings. Name clashes are left to
 * the database, with no lookup before a write, so callers see them as a duplicate key error.
 */
#include "cmd/api/storage/mongo/stores/pipelines_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

constexpr char kPipelinesCollection[] = "pipelines";

}  // namespace

MongoPipelinesDAO::MongoPipelinesDAO(const Database& db)
    : store_(db, kPipelinesCollection, {"pipeline", "pipeline"}) {}

std::vector<IndexModel> MongoPipelinesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // The index guards Update as well: renaming "b" to "a" fails while a pipeline "a" is stored.
  indexes.push_back(IndexModel::Ascending("name").Unique());
  return indexes;
}

std::unique_ptr<MongoPipelinesDAO> NewPipelinesDAO(const Database& db) {
  auto store = std::make_unique<MongoPipelinesDAO>(db);
  // Done before the store is handed out, because nothing else here keeps two pipelines from taking
  // the same name.
  EnsureIndexesOrDie(db, kPipelinesCollection, MongoPipelinesDAO::Indexes(),
                     "Failed ensuring pipeline indexes exist");
  return store;
}

absl::Status MongoPipelinesDAO::Create(model::Pipeline& pipeline) {
  return store_.Create(pipeline, {}).status();
}

absl::Status MongoPipelinesDAO::DeleteSoftlyByID(const std::string& id,
                                                 const std::string& deleted_by_user_id) {
  return store_.DeleteSoftly(id, deleted_by_user_id).status();
}

absl::StatusOr<std::vector<model::Pipeline>> MongoPipelinesDAO::FindAllWhere(
    const dao::PipelineFilter& filter, const dao::Projection& projection) {
  Query query;
  // Set whatever the filter holds, so no filter can bring deleted pipelines into a listing.
  query.LiveOnly();
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  return store_.List(query.Build(), projection);
}

absl::StatusOr<model::Pipeline> MongoPipelinesDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

absl::Status MongoPipelinesDAO::Update(model::Pipeline& pipeline) {
  // A pipeline that is not stored gives a not-found error and is not inserted.
  return store_.Update(pipeline);
}

}  // namespace vornal::mongo
