#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_TEMPLATES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_TEMPLATES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/templates_dao.h"
#include "cmd/api/storage/model/template.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Templates in "templates". No indexes and no delete. Creation does not look the template's
// service up; an update does, then replaces the document without reading it first and keeps
// the update time the caller gives. Listings take every document, with no deletion condition.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoTemplatesDAO : public dao::TemplatesDAO {
 public:
  explicit MongoTemplatesDAO(const Database& db);

  absl::Status Create(model::Template& tmpl) override;
  absl::StatusOr<std::vector<model::Template>> FindAll() override;
  // Narrowed to the example's name and service, each when it is not empty.
  absl::StatusOr<std::vector<model::Template>> FindAllWhere(
      const model::Template* example) override;
  absl::StatusOr<model::Template> FindByID(const std::string& id) override;
  absl::Status Update(model::Template& tmpl) override;

 private:
  const RecordStore<model::Template> store_;
};

// Makes no database call and cannot fail.
std::unique_ptr<MongoTemplatesDAO> NewTemplatesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_TEMPLATES_STORE_H_
