/*
 * Keeps SSH keys through one record store bound to "sshKeys" and declares the indexes that
 * collection needs. NewSshKeysDAO ensures the indexes before it hands the store out, so the
 * database enforces uniqueness from the first Create on. Deletion only marks a key; the listing
 * skips marked keys, while the fingerprint lookup sets no such condition.
 */
#include "cmd/api/storage/mongo/stores/ssh_keys_store.h"

#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

constexpr char kSshKeysCollection[] = "sshKeys";

}  // namespace

MongoSshKeysDAO::MongoSshKeysDAO(const Database& db)
    : store_(db, kSshKeysCollection, {"SSH Key", "sshKey"}) {}

std::vector<IndexModel> MongoSshKeysDAO::Indexes() {
  std::vector<IndexModel> indexes;
  indexes.push_back(IndexModel::Ascending("createdBy"));
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  // Neither unique index is limited to live keys, so adding a key again after its deletion meets
  // the old document as a duplicate.
  indexes.push_back(IndexModel::Ascending("fingerprint").Unique());
  indexes.push_back(IndexModel::Ascending("publicKey").Unique());
  return indexes;
}

std::unique_ptr<MongoSshKeysDAO> NewSshKeysDAO(const Database& db) {
  auto store = std::make_unique<MongoSshKeysDAO>(db);
  // Uses the same name constant as the constructor, so the indexes land on the collection the
  // store writes to.
  EnsureIndexesOrDie(db, kSshKeysCollection, MongoSshKeysDAO::Indexes(),
                     "Failed ensuring ssh key indexes exist");
  return store;
}

absl::Status MongoSshKeysDAO::Create(model::SshKey& ssh_key) {
  return store_.Create(ssh_key, {}).status();
}

absl::Status MongoSshKeysDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  return store_.DeleteSoftly(id, deleted_by_user_id).status();
}

absl::StatusOr<std::vector<model::SshKey>> MongoSshKeysDAO::FindAllWhere(
    const dao::SshKeyFilter& filter) {
  Query query;
  query.LiveOnly();
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  return store_.List(query.Build());
}

absl::StatusOr<model::SshKey> MongoSshKeysDAO::FindByFingerprint(const std::string& fingerprint) {
  return store_.FindOne(Document{{"fingerprint", fingerprint}});
}

absl::StatusOr<model::SshKey> MongoSshKeysDAO::FindByID(const std::string& id) {
  return store_.FindByID(id);
}

}  // namespace vornal::mongo
