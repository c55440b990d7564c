/*
 * Issues API keys and looks them up by digest. Create draws a random value, stores its digest and
 * gives the value back in the caller's record once the insert has succeeded. FindByKey hashes what
 * it is given in the same way, so the two must go on sharing one digest function, or stored keys
 * would no longer be found. Reads decode the digest into the record's key field and clear it
 * before returning.
 */
#include "cmd/api/storage/mongo/stores/api_keys_store.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "cmd/api/storage/mongo/query.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"
#include "pkg/util/sha256.h"

namespace vornal::mongo {
namespace {

constexpr char kApiKeysCollection[] = "apiKeys";
constexpr char kApiKeysDecodeFailure[] = "Failed decoding API Key";

// The stored digest never goes back out as if it were the key.
void ClearKeys(std::vector<model::ApiKey>& api_keys) {
  for (model::ApiKey& api_key : api_keys) api_key.key.clear();
}

// A new key value: 12 CSPRNG bytes as 20 lower-case base32hex characters, which look like a
// record identifier but follow neither the clock nor a counter.
absl::StatusOr<std::string> NewApiKeyValue() {
  std::array<std::uint8_t, 12> bytes{};
  // RAND_bytes returns 1 on success; after another result the buffer must not be used, so no key
  // is made.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return absl::InternalError("Failed drawing random bytes for an API key");
  }
  // 12 bytes are 96 bits, and at 5 bits a character that takes 20 characters, the last one partly
  // filled.
  return EncodeRecordID(bytes);
}

// What a document stores in place of a key value.
absl::StatusOr<std::string> ApiKeyDigest(std::string_view key) { return util::Sha256Hex(key); }

}  // namespace

MongoApiKeysDAO::MongoApiKeysDAO(const Database& db)
    : coll_(db.GetCollection(kApiKeysCollection)) {}

std::vector<IndexModel> MongoApiKeysDAO::Indexes() {
  std::vector<IndexModel> indexes;
  indexes.push_back(IndexModel::Ascending("createdBy"));
  indexes.push_back(IndexModel::Ascending("deletedAt"));
  indexes.push_back(IndexModel::Ascending("key").Unique());
  return indexes;
}

std::unique_ptr<MongoApiKeysDAO> NewApiKeysDAO(const Database& db) {
  auto store = std::make_unique<MongoApiKeysDAO>(db);
  const absl::Status status =
      EnsureIndexes(db.GetCollection(kApiKeysCollection), MongoApiKeysDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring api key indexes exist", {{"error", status}});
  return store;
}

absl::Status MongoApiKeysDAO::Create(model::ApiKey& api_key) {
  // The value is drawn and hashed before the record is touched, so a failure here leaves it as the
  // caller passed it.
  ASSIGN_OR_RETURN(std::string key, NewApiKeyValue());
  ASSIGN_OR_RETURN(std::string digest, ApiKeyDigest(key));
  // One clock reading serves both fields, so a new key has equal creation and update times.
  const model::Time now = support::Now();
  api_key.created_at = now;
  api_key.updated_at = now;
  if (api_key.id.empty()) api_key.id = NewRecordID();
  // The document is made from a copy that holds the digest in place of the value.
  model::ApiKey stored = api_key;
  stored.key = std::move(digest);
  // Clears the caller's value ahead of the steps that can fail. If encoding or inserting fails,
  // the record is left with an empty key, not with a value that was not stored.
  api_key.key.clear();
  ASSIGN_OR_RETURN(Document document, support::EncodeRecord(stored));
  RETURN_IF_ERROR(coll_.InsertOne(document));
  api_key.key = std::move(key);
  log::Debug("Created API Key", {{"apiKey", api_key.id}});
  return absl::OkStatus();
}

absl::Status MongoApiKeysDAO::DeleteSoftlyByID(const std::string& id,
                                               const std::string& deleted_by_user_id) {
  ASSIGN_OR_RETURN(std::optional<Document> stored, support::FindDocumentByID(coll_, id));
  if (!stored.has_value()) return dao::ErrNotFound();
  RETURN_IF_ERROR(support::MarkDeleted(coll_, id, deleted_by_user_id, support::Now()));
  return absl::OkStatus();
}

absl::StatusOr<std::vector<model::ApiKey>> MongoApiKeysDAO::FindAllWhere(
    const dao::ApiKeyFilter& filter, const dao::Projection& projection) {
  Query query;
  query.LiveOnly();
  if (filter.created_by_user_id) query.Equal("createdBy", *filter.created_by_user_id);
  ASSIGN_OR_RETURN(
      std::vector<model::ApiKey> api_keys,
      support::ListRecords<model::ApiKey>(
          coll_, query.Build(), support::ProjectionDocument(projection), kApiKeysDecodeFailure));
  // Needed whatever the projection was, as it may let the digest through.
  ClearKeys(api_keys);
  return api_keys;
}

absl::StatusOr<model::ApiKey> MongoApiKeysDAO::FindByID(const std::string& id) {
  ASSIGN_OR_RETURN(model::ApiKey api_key, support::FindRecordByID<model::ApiKey>(coll_, id));
  api_key.key.clear();
  return api_key;
}

absl::StatusOr<model::ApiKey> MongoApiKeysDAO::FindByKey(const std::string& key) {
  ASSIGN_OR_RETURN(std::string digest, ApiKeyDigest(key));
  // Equality on the digest demands the exact value, and LiveOnly keeps a deleted key from being
  // accepted.
  const Document filter = Query().Equal("key", digest).LiveOnly().Build();
  ASSIGN_OR_RETURN(std::optional<Document> document, coll_.FindOne(filter));
  if (!document.has_value()) return dao::ErrNotFound();
  model::ApiKey api_key;
  RETURN_IF_ERROR(support::DecodeRecord(document->view(), api_key));
  api_key.key.clear();
  return api_key;
}

}  // namespace vornal::mongo
