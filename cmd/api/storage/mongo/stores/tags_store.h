#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_TAGS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_TAGS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/tags_dao.h"
#include "cmd/api/storage/model/tag.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// The tags that chassis and devices can carry, in "tags". Written by the catalogue import; no
// indexes, no relations to keep. Listings take every document, marked deleted or not; deletion
// removes the document.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoTagsDAO : public dao::TagsDAO {
 public:
  explicit MongoTagsDAO(const Database& db);

  absl::Status Create(model::Tag& tag) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::Tag>> FindAll() override;
  absl::StatusOr<std::vector<model::Tag>> FindAllWhere(const dao::TagFilter& filter) override;
  absl::StatusOr<model::Tag> FindByID(const std::string& id) override;
  absl::Status Update(model::Tag& tag) override;

 private:
  const RecordStore<model::Tag> store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoTagsDAO> NewTagsDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_TAGS_STORE_H_
