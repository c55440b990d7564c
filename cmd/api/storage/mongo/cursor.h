#ifndef VORNAL_CMD_API_STORAGE_MONGO_CURSOR_H_
#define VORNAL_CMD_API_STORAGE_MONGO_CURSOR_H_

#include <optional>
#include <vector>

#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/client_pool.h"

typedef struct _mongoc_collection_t mongoc_collection_t;
typedef struct _mongoc_cursor_t mongoc_cursor_t;
typedef struct _mongoc_database_t mongoc_database_t;
typedef struct _mongoc_gridfs_bucket_t mongoc_gridfs_bucket_t;

namespace vornal::mongo {

// The results of a find, an aggregation or an index listing, fetched batch by batch. It holds
// its pooled client (and the driver objects it was opened from) until destroyed, so keep it
// short-lived and on one task, and destroy it before that task runs any other operation (which
// checks out a client of its own; see ClientPool). Move-only.
//
//   ASSIGN_OR_RETURN(Cursor cursor, coll.Find(filter));
//   while (true) {
//     ASSIGN_OR_RETURN(std::optional<DocumentView> doc, cursor.Next());
//     if (!doc) break;
//     ...
//   }
class Cursor {
 public:
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&& other) noexcept;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  ~Cursor();

  // The next document, or nullopt after the last one. The view lives until the next call or the
  // cursor's destruction. A failure (the server's, a lost connection) is returned and ends the
  // iteration.
  absl::StatusOr<std::optional<DocumentView>> Next();

  // Documents each later reply of the server holds at most (above 0).
  void SetBatchSize(std::int64_t documents);

  // Every remaining document, copied.
  absl::StatusOr<std::vector<Document>> ReadAll();

 private:
  friend class Collection;
  friend class OpenedBucket;
  // Takes ownership of every non-null handle; `pool` must outlive the cursor.
  Cursor(const ClientPool& pool, ScopedClient client, mongoc_database_t* database,
         mongoc_collection_t* collection, mongoc_gridfs_bucket_t* bucket, mongoc_cursor_t* cursor);
  // Returns the driver error the cursor already holds (bad options), if any.
  absl::Status InitialError() const;
  void Reset();

  const ClientPool* pool_ = nullptr;
  // Destroyed in reverse order of acquisition: cursor, bucket, collection, database, client.
  ScopedClient client_;
  mongoc_database_t* database_ = nullptr;
  mongoc_collection_t* collection_ = nullptr;
  mongoc_gridfs_bucket_t* bucket_ = nullptr;
  mongoc_cursor_t* cursor_ = nullptr;
  bool done_ = false;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_CURSOR_H_
