#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_NETBOOT_PROFILES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_NETBOOT_PROFILES_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Network-boot profiles in "netbootProfiles". The file groups and files a profile names must
// exist when it is written (files are the file store's "fs.files" documents); nothing is kept
// on their side.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoNetbootProfilesDAO : public dao::NetbootProfilesDAO {
 public:
  // Takes the collection only; NewNetbootProfilesDAO also ensures the indexes.
  explicit MongoNetbootProfilesDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::NetbootProfile& netboot_profile) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::NetbootProfile>> FindAllWhere(
      const dao::NetbootProfileFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::NetbootProfile> FindByID(const std::string& id) override;
  absl::Status Update(model::NetbootProfile& netboot_profile) override;

 private:
  const RecordStore<model::NetbootProfile> store_;
};

// Ends the process ("Failed ensuring netboot profile indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoNetbootProfilesDAO> NewNetbootProfilesDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_NETBOOT_PROFILES_STORE_H_
