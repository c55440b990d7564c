#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_SSH_KEYS_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_SSH_KEYS_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/ssh_keys_dao.h"
#include "cmd/api/storage/model/ssh_key.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_store.h"

namespace vornal::mongo {

// Users' SSH public keys in "sshKeys". Fingerprints and public keys are unique over every
// document, so a key marked deleted stays taken and is still found by its fingerprint. Keys
// are never changed.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoSshKeysDAO : public dao::SshKeysDAO {
 public:
  // Takes the collection only; NewSshKeysDAO also ensures the indexes.
  explicit MongoSshKeysDAO(const Database& db);

  static std::vector<IndexModel> Indexes();

  absl::Status Create(model::SshKey& ssh_key) override;
  absl::Status DeleteSoftlyByID(const std::string& id,
                                const std::string& deleted_by_user_id) override;
  absl::StatusOr<std::vector<model::SshKey>> FindAllWhere(const dao::SshKeyFilter& filter) override;
  absl::StatusOr<model::SshKey> FindByFingerprint(const std::string& fingerprint) override;
  absl::StatusOr<model::SshKey> FindByID(const std::string& id) override;

 private:
  const RecordStore<model::SshKey> store_;
};

// Ends the process ("Failed ensuring ssh key indexes exist") when the indexes cannot be
// ensured.
std::unique_ptr<MongoSshKeysDAO> NewSshKeysDAO(const Database& db);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_SSH_KEYS_STORE_H_
