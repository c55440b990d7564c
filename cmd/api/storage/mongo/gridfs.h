#ifndef VORNAL_CMD_API_STORAGE_MONGO_GRIDFS_H_
#define VORNAL_CMD_API_STORAGE_MONGO_GRIDFS_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/client_pool.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/cursor.h"

typedef struct _mongoc_database_t mongoc_database_t;
typedef struct _mongoc_gridfs_bucket_t mongoc_gridfs_bucket_t;
typedef struct _mongoc_stream_t mongoc_stream_t;

namespace vornal::mongo {
namespace gridfs_internal {

// What an open GridFS stream holds: the stream, the database and bucket handles it was opened
// on, and the pooled client under them. Moving hands all of it over. The owner ends the stream
// its own way and then calls Release(), so the handles go in the order the
// driver needs: stream, bucket, database, client. Move-only.
struct StreamHandles {
  StreamHandles(const ClientPool& pool, ScopedClient client, mongoc_database_t* database,
                mongoc_gridfs_bucket_t* bucket, mongoc_stream_t* stream);
  StreamHandles(StreamHandles&& other) noexcept;
  // REQUIRES: Release() ran on this (it holds nothing).
  StreamHandles& operator=(StreamHandles&& other) noexcept;
  StreamHandles(const StreamHandles&) = delete;
  StreamHandles& operator=(const StreamHandles&) = delete;
  ~StreamHandles();

  // Destroys the stream if the owner left it, then the bucket and database, and returns the
  // client to the pool.
  void Release();

  const ClientPool* pool = nullptr;
  ScopedClient client;
  mongoc_database_t* database = nullptr;
  mongoc_gridfs_bucket_t* bucket = nullptr;
  mongoc_stream_t* stream = nullptr;
};

}  // namespace gridfs_internal

// One file being written into a GridFS bucket, in the bucket's layout: chunks {files_id, n,
// data} of the bucket's chunk size, then the files document. Each chunk goes to the server as
// it fills, so the stream holds at most one chunk of the contents whatever the file's size; the
// files document is written only by Finish(), so before it nothing of the file is listed or
// found. An upload that is neither finished nor aborted is aborted on destruction. A client is
// checked out only for each write, so a slow sender holds no connection. Move-only.
class UploadStream {
 public:
  UploadStream(UploadStream&& other) noexcept;
  UploadStream& operator=(UploadStream&& other) noexcept;
  UploadStream(const UploadStream&) = delete;
  UploadStream& operator=(const UploadStream&) = delete;
  ~UploadStream();

  // Sends every chunk that `bytes` fills. A failure leaves the upload unfinished: Abort() it
  // (or let the destructor).
  absl::Status Write(std::string_view bytes);
  // Writes the last chunk and the files document with the metadata given at open; answers the
  // file's length in bytes. A failure removes the chunks written.
  absl::StatusOr<std::int64_t> Finish();
  // The same with `metadata` (null: none) in place of the metadata given at open, for an upload
  // whose metadata (the digests of its contents) is known only at its end.
  absl::StatusOr<std::int64_t> Finish(const Document* metadata);
  // Removes the chunks written so far.
  absl::Status Abort();

  // Bytes accepted by Write so far.
  std::int64_t written() const { return written_; }
  // The name the files document gets at Finish(), in place of the one given at open.
  void set_filename(std::string filename) { filename_ = std::move(filename); }

 private:
  friend class OpenedBucket;
  UploadStream(Collection files, Collection chunks, std::string id, std::string filename,
               const Document* metadata, std::int32_t chunk_size);
  // Inserts the buffered bytes as chunk number `next_chunk_`.
  absl::Status SendChunk();
  // Releases the buffer; the upload has ended.
  void End();

  std::optional<Collection> files_;
  std::optional<Collection> chunks_;
  std::string id_;
  std::string filename_;
  std::optional<Document> metadata_;
  std::int32_t chunk_size_ = 0;
  bool open_ = false;
  // The chunk being filled (less than chunk_size_ bytes between calls).
  std::string buffer_;
  std::int32_t next_chunk_ = 0;
  std::int64_t written_ = 0;
};

// The contents of one GridFS file being read. Holds a pooled client until destroyed. Move-only.
class DownloadStream {
 public:
  DownloadStream(DownloadStream&& other) noexcept;
  DownloadStream& operator=(DownloadStream&& other) noexcept;
  DownloadStream(const DownloadStream&) = delete;
  DownloadStream& operator=(const DownloadStream&) = delete;
  ~DownloadStream();

  // Every remaining byte. The chunks are checked for order and size as they come, so a damaged
  // file fails here.
  absl::StatusOr<std::string> ReadAll();
  // The next bytes into `buffer`, as many as `size` unless the file ends first; 0 once it has
  // ended. Holds no more of the file than the driver's one chunk. A failure (checked as for
  // ReadAll) ends the download.
  absl::StatusOr<std::size_t> Read(char* buffer, std::size_t size);

 private:
  friend class OpenedBucket;
  DownloadStream(const ClientPool& pool, ScopedClient client, mongoc_database_t* database,
                 mongoc_gridfs_bucket_t* bucket, mongoc_stream_t* stream);
  void Reset();

  gridfs_internal::StreamHandles handles_;
};

// A bucket opened on a checked-out client, for callers that tell a failure to open the bucket
// from a failure of what they do with it. Each operation consumes the value and hands the client
// on to the stream or cursor it answers (or returns it to the pool), so one task never holds two.
// Move-only.
class OpenedBucket {
 public:
  OpenedBucket(OpenedBucket&& other) noexcept;
  OpenedBucket& operator=(OpenedBucket&&) = delete;
  OpenedBucket(const OpenedBucket&) = delete;
  OpenedBucket& operator=(const OpenedBucket&) = delete;
  ~OpenedBucket();

  // As GridFSBucket's operations of the same names. OpenUploadStream makes the bucket's
  // indexes when it has no file yet and then returns the client: the stream checks one out
  // for each write.
  absl::StatusOr<UploadStream> OpenUploadStream(std::string_view id, std::string_view filename,
                                                const Document* metadata) &&;
  absl::StatusOr<Cursor> Find(const Document& filter, std::int64_t limit = 0) &&;
  // The driver's error when there is no such file.
  absl::StatusOr<DownloadStream> OpenDownloadStream(std::string_view id) &&;
  absl::Status DeleteByID(std::string_view id) &&;

 private:
  friend class GridFSBucket;
  OpenedBucket(const ClientPool& pool, ScopedClient client, std::string database, std::string name)
      : pool_(&pool),
        client_(std::move(client)),
        database_name_(std::move(database)),
        name_(std::move(name)) {}

  const ClientPool* pool_;
  ScopedClient client_;
  std::string database_name_;
  // The bucket's name: its collections are "<name>.files" and "<name>.chunks".
  std::string name_;
  mongoc_database_t* database_ = nullptr;
  mongoc_gridfs_bucket_t* bucket_ = nullptr;
};

// A GridFS bucket ("fs": file documents in "fs.files", contents in "fs.chunks" in chunks of
// 261,120 bytes) whose files are named by text identifiers, as records are. A cheap value:
// each operation checks a client out for its duration. REQUIRES the pool (the Database)
// outlives it.
//
// Thread-safety: every method may be called from any thread at once.
class GridFSBucket {
 public:
  static constexpr std::int32_t kChunkSizeBytes = 261120;

  GridFSBucket(const ClientPool& pool, std::string database, std::string name = "fs")
      : pool_(&pool), database_(std::move(database)), name_(std::move(name)) {}

  // Checks a client out and opens the bucket on it.
  absl::StatusOr<OpenedBucket> Open() const;

  // `metadata` (may be null) becomes the file document's "metadata".
  absl::StatusOr<UploadStream> OpenUploadStream(std::string_view id, std::string_view filename,
                                                const Document* metadata) const;
  // The whole of `contents` as one file; an upload that fails part-way is aborted. Answers the
  // bytes written.
  absl::StatusOr<std::int64_t> UploadFromBytes(std::string_view id, std::string_view filename,
                                               const Document* metadata,
                                               std::string_view contents) const;

  // File documents matching `filter`, at most `limit` of them (0: no limit).
  absl::StatusOr<Cursor> Find(const Document& filter, std::int64_t limit = 0) const;

  // The whole contents of the file; the driver's error when there is no such file.
  absl::StatusOr<std::string> DownloadToBytes(std::string_view id) const;

  // Removes the file document and its chunks; the driver's error when there is no such file.
  absl::Status DeleteByID(std::string_view id) const;

 private:
  const ClientPool* pool_;
  std::string database_;
  std::string name_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_GRIDFS_H_
