#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_PIPELINES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_PIPELINES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/pipelines_dao.h"
#include "cmd/api/storage/model/pipeline.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Pipelines in "pipelines". Names are unique over every document, so a pipeline marked
// deleted keeps its name taken; the unique name is the collection's only index.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoPipelinesDAO : public dao::PipelinesDAO {
 public:
  // Takes the collection only; NewPipelinesDAO also ensures the index.
  explicit MongoPipelinesDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Pipeline& pipeline) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::Pipeline>> FindAllWhere(
      const dao::PipelineFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::Pipeline> FindByID(const std::string& id) override;
  absl::Status Update(model::Pipeline& pipeline) override;

 private:
  const RecordStore<model::Pipeline> store_;
};

// Ends the process ("Failed ensuring pipeline indexes exist") when the index cannot be
// ensured.
std::unique_ptr<MongoPipelinesDAO> NewPipelinesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_PIPELINES_STORE_H_
