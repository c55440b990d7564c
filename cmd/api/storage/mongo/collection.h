#ifndef VORNAL_CMD_API_STORAGE_MONGO_COLLECTION_H_
#define VORNAL_CMD_API_STORAGE_MONGO_COLLECTION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/client_pool.h"
#include "cmd/api/storage/mongo/cursor.h"

namespace vornal::mongo {

// The longest a read (find, aggregate, count) may work on the server when its caller sets no
// other bound: a query that one caller made expensive fails there instead of holding its client
// and the server's time.
inline constexpr absl::Duration kDefaultReadTime = absl::Seconds(30);

struct FindOptions {
  // Only these fields (and "_id") come back; none: every field.
  std::optional<Document> projection;
  std::optional<Document> sort;
  // 0 or none: no limit.
  std::int64_t limit = 0;
  std::int64_t skip = 0;
  // Documents a reply of the server holds at most (the first and each later one; see
  // Cursor::SetBatchSize); 0: the server's choice.
  std::int64_t batch_size = 0;
  // The server's bound on the query's work (maxTimeMS), past which it fails the query.
  absl::Duration max_time = kDefaultReadTime;
};

struct FindAndModifyOptions {
  // The update document (operators) or replacement; ignored with `remove`.
  std::optional<Document> update;
  std::optional<Document> sort;
  std::optional<Document> projection;
  bool remove = false;
  bool upsert = false;
  // Answer the document after the change instead of before it.
  bool return_new = false;
};

struct UpdateResult {
  std::int64_t matched = 0;
  std::int64_t modified = 0;
  bool upserted = false;
};

// One collection of a database, as a cheap value: every operation checks a client out of the
// pool for its own duration (a cursor keeps it until destroyed). REQUIRES the pool (the
// Database) outlives the value.
//
// Documents written by InsertOne, ReplaceOne and the update operations are checked for valid
// UTF-8 only: keys holding "." or beginning with "$" are left to the server, so records may
// carry keys that their stores encode themselves, and the server refuses what it cannot store.
//
// Errors are the driver's, as StatusFromError makes them (never NotFound). Thread-safety: every
// method may be called from any thread at once.
class Collection {
 public:
  Collection(const ClientPool& pool, std::string database, std::string name)
      : pool_(&pool), database_(std::move(database)), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  const std::string& database_name() const { return database_; }

  absl::StatusOr<Cursor> Find(const Document& filter, const FindOptions& options = {}) const;
  // The first match, or nullopt.
  absl::StatusOr<std::optional<Document>> FindOne(const Document& filter,
                                                  const FindOptions& options = {}) const;

  absl::Status InsertOne(const Document& document) const;
  absl::StatusOr<UpdateResult> ReplaceOne(const Document& filter, const Document& replacement,
                                          bool upsert = false) const;
  absl::StatusOr<UpdateResult> UpdateOne(const Document& filter, const Document& update,
                                         bool upsert = false) const;
  absl::StatusOr<UpdateResult> UpdateMany(const Document& filter, const Document& update) const;
  // The number of documents removed.
  absl::StatusOr<std::int64_t> DeleteOne(const Document& filter) const;
  absl::StatusOr<std::int64_t> DeleteMany(const Document& filter) const;

  // One atomic find-and-modify; the document before or after the change (as asked), or nullopt
  // when nothing matched.
  absl::StatusOr<std::optional<Document>> FindAndModify(const Document& filter,
                                                        const FindAndModifyOptions& options) const;

  // `pipeline` holds the stages in order.
  absl::StatusOr<Cursor> Aggregate(const Array& pipeline) const;
  absl::StatusOr<std::int64_t> CountDocuments(const Document& filter) const;

  // One createIndexes request for every index described in `indexes` (documents with "key", "name"
  // and the options).
  absl::Status CreateIndexes(const Array& indexes) const;
  absl::Status DropIndex(std::string_view name) const;
  // Drops every index but the server's own "_id_".
  absl::Status DropAllIndexes() const;
  // The index list bounded by `max_time` on the server; a collection that does not exist yet
  // lists no index.
  absl::StatusOr<std::vector<Document>> ListIndexes(absl::Duration max_time) const;

  // Removes the collection and its indexes (tests; no store drops a collection).
  absl::Status Drop() const;

 private:
  const ClientPool* pool_;
  std::string database_;
  std::string name_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_COLLECTION_H_
