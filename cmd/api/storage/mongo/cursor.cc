#include "cmd/api/storage/mongo/cursor.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace vornal::mongo {

Cursor::Cursor(const ClientPool& pool, ScopedClient client, mongoc_database_t* database,
               mongoc_collection_t* collection, mongoc_gridfs_bucket_t* bucket,
               mongoc_cursor_t* cursor)
    : pool_(&pool),
      client_(std::move(client)),
      database_(database),
      collection_(collection),
      bucket_(bucket),
      cursor_(cursor) {}

Cursor::Cursor(Cursor&& other) noexcept
    : pool_(other.pool_),
      client_(std::move(other.client_)),
      database_(std::exchange(other.database_, nullptr)),
      collection_(std::exchange(other.collection_, nullptr)),
      bucket_(std::exchange(other.bucket_, nullptr)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      done_(std::exchange(other.done_, true)) {}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
  if (this != &other) {
    Reset();
    pool_ = other.pool_;
    client_ = std::move(other.client_);
    database_ = std::exchange(other.database_, nullptr);
    collection_ = std::exchange(other.collection_, nullptr);
    bucket_ = std::exchange(other.bucket_, nullptr);
    cursor_ = std::exchange(other.cursor_, nullptr);
    done_ = std::exchange(other.done_, true);
  }
  return *this;
}

Cursor::~Cursor() { Reset(); }

void Cursor::Reset() {
  if (cursor_ != nullptr) mongoc_cursor_destroy(std::exchange(cursor_, nullptr));
  if (bucket_ != nullptr) mongoc_gridfs_bucket_destroy(std::exchange(bucket_, nullptr));
  if (collection_ != nullptr) mongoc_collection_destroy(std::exchange(collection_, nullptr));
  if (database_ != nullptr) mongoc_database_destroy(std::exchange(database_, nullptr));
  client_ = ScopedClient();
  done_ = true;
}

absl::Status Cursor::InitialError() const {
  bson_error_t error;
  if (cursor_ != nullptr && mongoc_cursor_error(cursor_, &error)) return pool_->ToStatus(error);
  return absl::OkStatus();
}

absl::StatusOr<std::optional<DocumentView>> Cursor::Next() {
  if (done_ || cursor_ == nullptr) return std::optional<DocumentView>();
  const bson_t* doc = nullptr;
  if (mongoc_cursor_next(cursor_, &doc)) return std::optional<DocumentView>(DocumentView(doc));
  done_ = true;
  bson_error_t error;
  if (mongoc_cursor_error(cursor_, &error)) return pool_->ToStatus(error);
  return std::optional<DocumentView>();
}

void Cursor::SetBatchSize(std::int64_t documents) {
  if (cursor_ != nullptr && documents > 0) {
    mongoc_cursor_set_batch_size(cursor_, static_cast<uint32_t>(std::min<std::int64_t>(
                                              documents, std::numeric_limits<int32_t>::max())));
  }
}

absl::StatusOr<std::vector<Document>> Cursor::ReadAll() {
  std::vector<Document> out;
  while (true) {
    absl::StatusOr<std::optional<DocumentView>> next = Next();
    if (!next.ok()) return next.status();
    if (!next->has_value()) return out;
    out.push_back(Document::CopyOf(**next));
  }
}

}  // namespace vornal::mongo
