#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_IMAGES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_IMAGES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/images_dao.h"
#include "cmd/api/storage/model/image.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Operating-system images in "images". The store adds each image to the "compatibleImages" set
// of the services it names; those sets only grow here (dropping a service from an image, or
// deleting the image, leaves the image named there). Deletion records no deleting user.
//
// Writes are single-document operations without a transaction: a failure part-way leaves the
// steps before it in place and answers the failure.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoImagesDAO : public dao::ImagesDAO {
 public:
  // Takes the collection handles only; NewImagesDAO also ensures the indexes.
  explicit MongoImagesDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::Image& image) override;
  absl::Status DeleteSoftlyByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::Image>> FindAll() override;
  // An empty service list is no condition (the filter cannot tell it from an absent one).
  absl::StatusOr<std::vector<model::Image>> FindAllWhere(const dao::ImageFilter& filter) override;
  absl::StatusOr<model::Image> FindByID(const std::string& id) override;
  absl::Status Update(model::Image& image) override;

 private:
  const RecordStore<model::Image> store_;
  const Collection services_coll_;
};

// Ends the process ("Failed ensuring image indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoImagesDAO> NewImagesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_IMAGES_STORE_H_
