#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_API_KEYS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_API_KEYS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// API keys in "apiKeys". A key value is a bearer credential, so the store never keeps it:
//
// - Create always makes a new value (12 bytes from the operating system's CSPRNG, written as
//   20 lower-case base32hex characters); a value the caller put in the record is discarded.
//   The record's `key` holds the new value afterwards, and that is the only time it leaves the
//   store.
// - The document's "key" holds the lower-case hexadecimal SHA-256 digest of the value, under
//   the unique index "key_1" (over live and deleted keys alike).
// - FindByKey looks up the digest of the presented value.
// - Every read answers records whose `key` is empty.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoApiKeysDAO : public dao::ApiKeysDAO {
 public:
  // Takes the collection handle only; NewApiKeysDAO also ensures the indexes.
  explicit MongoApiKeysDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::ApiKey& api_key) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::ApiKey>> FindAllWhere(
      const dao::ApiKeyFilter& filter, const dao::Projection& projection) override;
  absl::StatusOr<model::ApiKey> FindByID(const std::string& id) override;
  absl::StatusOr<model::ApiKey> FindByKey(const std::string& key) override;

 private:
  const Collection coll_;
};

// Ends the process ("Failed ensuring api key indexes exist") when the indexes cannot be ensured.
std::unique_ptr<MongoApiKeysDAO> NewApiKeysDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_API_KEYS_STORE_H_
