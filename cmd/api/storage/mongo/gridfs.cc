/*
 * Stores and reads files in MongoDB GridFS. Each operation on GridFSBucket opens an OpenedBucket,
 * which holds a pooled client with the driver's database and bucket handles, and then uses it up
 * through a method callable only on an rvalue. Downloads and cursors take those handles over and
 * free them when they end, while a delete leaves them to the OpenedBucket. Uploads do not use the
 * driver's stream: UploadStream inserts the chunks itself and writes the files document last, so
 * an upload is visible only once Finish has succeeded.
 */
#include "cmd/api/storage/mongo/gridfs.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo {
namespace {

// A text identifier as libbson's value type. REQUIRES `text` outlives the value.
bson_value_t TextValue(std::string& text) {
  bson_value_t value;
  value.value_type = BSON_TYPE_UTF8;
  // The value borrows the caller's bytes and owns nothing, so it needs no bson_value_destroy. The
  // driver's field is a non-const pointer, which is why `text` is taken by non-const reference.
  value.value.v_utf8.str = text.data();
  value.value.v_utf8.len = static_cast<std::uint32_t>(text.size());
  return value;
}

// Size of the scratch buffer in ReadAll, and so the most that one read can return: a file of
// 150000 bytes takes at least three reads.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

// Sends createIndexes for a single index. The server answers success when the same index already
// exists, so two first uploads at the same time can both get through.
absl::Status CreateIndex(const ClientPool& pool, mongoc_collection_t* collection,
                         const Document& key, std::string_view name, bool unique) {
  Document index{{"key", key}, {"name", name}};
  if (unique) index.Append("unique", true);
  const Document command{{"createIndexes", mongoc_collection_get_name(collection)},
                         {"indexes", Array{Value(index)}}};
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(collection, command.get(), nullptr, nullptr,
                                                 &error)) {
    return pool.ToStatus(error);
  }
  return absl::OkStatus();
}

// The bucket's two indexes, made (as drivers make them) when its files collection is empty:
// chunks are read by file in order, and the unique one keeps a chunk from being written twice.
absl::Status EnsureIndexes(const ClientPool& pool, mongoc_collection_t* files,
                           mongoc_collection_t* chunks) {
  const Document filter;
  const Document opts{{"limit", std::int64_t{1}}, {"projection", Document{{"_id", 1}}}};
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(files, filter.get(), opts.get(), nullptr);
  const bson_t* found = nullptr;
  // A false result means either no document or a failed find. The cursor's error has to be checked
  // before `any` is believed, or a failed lookup would pass for an empty bucket.
  const bool any = mongoc_cursor_next(cursor, &found);
  bson_error_t error;
  const bool failed = mongoc_cursor_error(cursor, &error);
  // The error has been copied into `error` by now, so the cursor can go before the returns below
  // and is freed on each path.
  mongoc_cursor_destroy(cursor);
  if (failed) return pool.ToStatus(error);
  // One stored file is taken as proof that the indexes were made before, which spares later
  // uploads both commands.
  if (any) return absl::OkStatus();
  RETURN_IF_ERROR(CreateIndex(pool, files, Document{{"filename", 1}, {"uploadDate", 1}},
                              "filename_1_uploadDate_1", false));
  return CreateIndex(pool, chunks, Document{{"files_id", 1}, {"n", 1}}, "files_id_1_n_1", true);
}

}  // namespace

// The raw pointers are nulled in the source, since its destructor still runs and would otherwise
// free the same handles again.
OpenedBucket::OpenedBucket(OpenedBucket&& other) noexcept
    : pool_(other.pool_),
      client_(std::move(other.client_)),
      database_name_(std::move(other.database_name_)),
      name_(std::move(other.name_)),
      database_(std::exchange(other.database_, nullptr)),
      bucket_(std::exchange(other.bucket_, nullptr)) {}

// Released in reverse order of acquisition.
OpenedBucket::~OpenedBucket() {
  // The client is a member, so it is let go only after this body, when both handles made from it
  // are gone.
  if (bucket_ != nullptr) mongoc_gridfs_bucket_destroy(bucket_);
  if (database_ != nullptr) mongoc_database_destroy(database_);
}

absl::StatusOr<OpenedBucket> GridFSBucket::Open() const {
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  // The object is built before the handles are fetched, so that the error return below frees the
  // database and the client through its destructor.
  OpenedBucket opened(*pool_, std::move(client), database_, name_);
  opened.database_ = mongoc_client_get_database(opened.client_.get(), database_.c_str());
  const Document opts{{"bucketName", name_}, {"chunkSizeBytes", kChunkSizeBytes}};
  bson_error_t error;
  opened.bucket_ = mongoc_gridfs_bucket_new(opened.database_, opts.get(), nullptr, &error);
  if (opened.bucket_ == nullptr) return pool_->ToStatus(error);
  return opened;
}

absl::StatusOr<UploadStream> OpenedBucket::OpenUploadStream(std::string_view id,
                                                            std::string_view filename,
                                                            const Document* metadata) && {
  // The chunks are written here rather than through the driver's upload stream, which writes
  // the files document with the metadata it was opened with: an upload whose digests are
  // known only at its end could not be kept out of sight until then.
  const std::string files_name = absl::StrCat(name_, ".files");
  const std::string chunks_name = absl::StrCat(name_, ".chunks");
  mongoc_collection_t* files =
      mongoc_client_get_collection(client_.get(), database_name_.c_str(), files_name.c_str());
  mongoc_collection_t* chunks =
      mongoc_client_get_collection(client_.get(), database_name_.c_str(), chunks_name.c_str());
  // The result is kept until both collection handles are destroyed. Returning straight from this
  // call on an error would leak them.
  const absl::Status indexed = EnsureIndexes(*pool_, files, chunks);
  mongoc_collection_destroy(chunks);
  mongoc_collection_destroy(files);
  RETURN_IF_ERROR(indexed);
  // The stream gets collections built on the pool, not this object's client, so the client is
  // released with the OpenedBucket and is not held during the upload.
  return UploadStream(Collection(*pool_, database_name_, files_name),
                      Collection(*pool_, database_name_, chunks_name), std::string(id),
                      std::string(filename), metadata, GridFSBucket::kChunkSizeBytes);
}

absl::StatusOr<Cursor> OpenedBucket::Find(const Document& filter, std::int64_t limit) && {
  Document opts;
  // A limit of zero or less means no limit: the option is then left out.
  if (limit > 0) opts.Append("limit", limit);
  mongoc_cursor_t* cursor = mongoc_gridfs_bucket_find(bucket_, filter.get(), opts.get());
  // The cursor takes over the client, the database and the bucket, because it reads through them
  // after this object is gone. Exchanging the pointers for null keeps the destructor here from
  // freeing them.
  Cursor out(*pool_, std::move(client_), std::exchange(database_, nullptr), nullptr,
             std::exchange(bucket_, nullptr), cursor);
  // An error the cursor already has is answered here, and not at the caller's first read. In that
  // case `out` frees everything it took over.
  RETURN_IF_ERROR(out.InitialError());
  return out;
}

absl::StatusOr<DownloadStream> OpenedBucket::OpenDownloadStream(std::string_view id) && {
  // A local copy gives TextValue the mutable text it needs, and it must live until the driver call
  // below has returned.
  std::string id_text(id);
  const bson_value_t file_id = TextValue(id_text);
  bson_error_t error;
  mongoc_stream_t* stream = mongoc_gridfs_bucket_open_download_stream(bucket_, &file_id, &error);
  // On failure nothing has been handed over yet, so the handles are still freed by this object.
  if (stream == nullptr) return pool_->ToStatus(error);
  return DownloadStream(*pool_, std::move(client_), std::exchange(database_, nullptr),
                        std::exchange(bucket_, nullptr), stream);
}

absl::Status OpenedBucket::DeleteByID(std::string_view id) && {
  std::string id_text(id);
  const bson_value_t file_id = TextValue(id_text);
  bson_error_t error;
  if (!mongoc_gridfs_bucket_delete_by_id(bucket_, &file_id, &error)) {
    return pool_->ToStatus(error);
  }
  return absl::OkStatus();
}

absl::StatusOr<UploadStream> GridFSBucket::OpenUploadStream(std::string_view id,
                                                            std::string_view filename,
                                                            const Document* metadata) const {
  ASSIGN_OR_RETURN(OpenedBucket opened, Open());
  // The move is what allows the call, as the method accepts only an rvalue, and it marks `opened`
  // as used up.
  return std::move(opened).OpenUploadStream(id, filename, metadata);
}

absl::StatusOr<std::int64_t> GridFSBucket::UploadFromBytes(std::string_view id,
                                                           std::string_view filename,
                                                           const Document* metadata,
                                                           std::string_view contents) const {
  ASSIGN_OR_RETURN(UploadStream upload, OpenUploadStream(id, filename, metadata));
  if (absl::Status written = upload.Write(contents); !written.ok()) {
    // The first error is the one worth answering; a failed abort leaves orphan chunks only.
    upload.Abort().IgnoreError();
    return written;
  }
  return upload.Finish();
}

absl::StatusOr<Cursor> GridFSBucket::Find(const Document& filter, std::int64_t limit) const {
  ASSIGN_OR_RETURN(OpenedBucket opened, Open());
  return std::move(opened).Find(filter, limit);
}

// The whole file is held in memory. Large files are better read piece by piece through
// DownloadStream::Read.
absl::StatusOr<std::string> GridFSBucket::DownloadToBytes(std::string_view id) const {
  ASSIGN_OR_RETURN(OpenedBucket opened, Open());
  ASSIGN_OR_RETURN(DownloadStream download, std::move(opened).OpenDownloadStream(id));
  return download.ReadAll();
}

absl::Status GridFSBucket::DeleteByID(std::string_view id) const {
  ASSIGN_OR_RETURN(OpenedBucket opened, Open());
  return std::move(opened).DeleteByID(id);
}

namespace gridfs_internal {

// Takes ownership of the three raw handles. In the initializers the names in parentheses are the
// parameters, which hide the members of the same name.
StreamHandles::StreamHandles(const ClientPool& pool, ScopedClient client,
                             mongoc_database_t* database, mongoc_gridfs_bucket_t* bucket,
                             mongoc_stream_t* stream)
    : pool(&pool), client(std::move(client)), database(database), bucket(bucket), stream(stream) {}

StreamHandles::StreamHandles(StreamHandles&& other) noexcept
    : pool(other.pool),
      client(std::move(other.client)),
      database(std::exchange(other.database, nullptr)),
      bucket(std::exchange(other.bucket, nullptr)),
      stream(std::exchange(other.stream, nullptr)) {}

StreamHandles& StreamHandles::operator=(StreamHandles&& other) noexcept {
  if (this != &other) {
    // The handles held so far go first, while the client they were made from is still here.
    // Overwriting the pointers would leak them.
    Release();
    pool = other.pool;
    client = std::move(other.client);
    database = std::exchange(other.database, nullptr);
    bucket = std::exchange(other.bucket, nullptr);
    stream = std::exchange(other.stream, nullptr);
  }
  return *this;
}

StreamHandles::~StreamHandles() { Release(); }

// Frees in the order stream, bucket, database, client, since each depends on those after it. Every
// pointer is nulled as it is freed, so a second call, such as the destructor's after Reset, does
// nothing.
void StreamHandles::Release() {
  if (stream != nullptr) mongoc_stream_destroy(std::exchange(stream, nullptr));
  if (bucket != nullptr) mongoc_gridfs_bucket_destroy(std::exchange(bucket, nullptr));
  if (database != nullptr) mongoc_database_destroy(std::exchange(database, nullptr));
  client = ScopedClient();
}

}  // namespace gridfs_internal

DownloadStream::DownloadStream(const ClientPool& pool, ScopedClient client,
                               mongoc_database_t* database, mongoc_gridfs_bucket_t* bucket,
                               mongoc_stream_t* stream)
    : handles_(pool, std::move(client), database, bucket, stream) {}

DownloadStream::DownloadStream(DownloadStream&& other) noexcept = default;

DownloadStream& DownloadStream::operator=(DownloadStream&& other) noexcept {
  if (this != &other) {
    Reset();
    handles_ = std::move(other.handles_);
  }
  return *this;
}

DownloadStream::~DownloadStream() { Reset(); }

void DownloadStream::Reset() { handles_.Release(); }

absl::StatusOr<std::string> DownloadStream::ReadAll() {
  if (handles_.stream == nullptr) return absl::FailedPreconditionError("The download has ended");
  std::string contents;
  std::string buffer(kReadBufferBytes, '\0');
  // The outcome is kept here so that success and failure both pass through the Reset below. A null
  // stream then marks the download as ended, and another call answers FailedPrecondition.
  absl::Status status;
  while (true) {
    const ssize_t n = mongoc_stream_read(handles_.stream, buffer.data(), buffer.size(), 0, 0);
    if (n == 0) break;
    if (n < 0) {
      bson_error_t error;
      // The error is held by the stream, so it must be read before Reset destroys it.
      if (mongoc_gridfs_bucket_stream_error(handles_.stream, &error)) {
        status = handles_.pool->ToStatus(error);
      } else {
        status = absl::UnknownError("Failed reading a GridFS file");
      }
      break;
    }
    contents.append(buffer.data(), static_cast<std::size_t>(n));
  }
  Reset();
  // After a failed read the part already collected is dropped, so a caller never gets a cut-off
  // file as if it were complete.
  if (!status.ok()) return status;
  return contents;
}

// Keeps reading until the buffer is full or the file ends, so a count below `size` means the end.
// A file of 10 bytes read with size 4 gives 4, 4 and 2. The end does not release the stream, but
// an error does, and later calls then answer FailedPrecondition.
absl::StatusOr<std::size_t> DownloadStream::Read(char* buffer, std::size_t size) {
  if (handles_.stream == nullptr) return absl::FailedPreconditionError("The download has ended");
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = mongoc_stream_read(handles_.stream, buffer + filled, size - filled, 0, 0);
    if (n == 0) break;
    if (n < 0) {
      bson_error_t error;
      absl::Status status = mongoc_gridfs_bucket_stream_error(handles_.stream, &error)
                                ? handles_.pool->ToStatus(error)
                                : absl::UnknownError("Failed reading a GridFS file");
      Reset();
      return status;
    }
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

UploadStream::UploadStream(Collection files, Collection chunks, std::string id,
                           std::string filename, const Document* metadata, std::int32_t chunk_size)
    : files_(std::move(files)),
      chunks_(std::move(chunks)),
      id_(std::move(id)),
      filename_(std::move(filename)),
      chunk_size_(chunk_size),
      open_(true) {
  // A copy is kept because the caller's document need not live until Finish.
  if (metadata != nullptr) metadata_ = metadata->Clone();
  buffer_.reserve(static_cast<std::size_t>(chunk_size_));
}

// Clearing `open_` in the source is essential: its destructor calls Abort, which would otherwise
// delete the chunks this stream has taken over.
UploadStream::UploadStream(UploadStream&& other) noexcept
    : files_(std::move(other.files_)),
      chunks_(std::move(other.chunks_)),
      id_(std::move(other.id_)),
      filename_(std::move(other.filename_)),
      metadata_(std::move(other.metadata_)),
      chunk_size_(other.chunk_size_),
      open_(std::exchange(other.open_, false)),
      buffer_(std::move(other.buffer_)),
      next_chunk_(std::exchange(other.next_chunk_, 0)),
      written_(std::exchange(other.written_, 0)) {}

// An unfinished upload on the left side is aborted first, because Abort needs the old `chunks_`
// and `id_` to delete what was written.
UploadStream& UploadStream::operator=(UploadStream&& other) noexcept {
  if (this != &other) {
    (void)Abort();
    files_ = std::move(other.files_);
    chunks_ = std::move(other.chunks_);
    id_ = std::move(other.id_);
    filename_ = std::move(other.filename_);
    metadata_ = std::move(other.metadata_);
    chunk_size_ = other.chunk_size_;
    open_ = std::exchange(other.open_, false);
    buffer_ = std::move(other.buffer_);
    next_chunk_ = std::exchange(other.next_chunk_, 0);
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

// An upload dropped without Finish takes its chunks away. After Finish or Abort this does nothing,
// and a failed delete goes unreported, as a destructor has no way to answer it.
UploadStream::~UploadStream() { (void)Abort(); }

void UploadStream::End() {
  open_ = false;
  // Swapping with an empty string gives the chunk-sized memory back, whereas clear() would usually
  // keep it for as long as the object lives.
  std::string().swap(buffer_);
}

absl::Status UploadStream::SendChunk() {
  // The driver gives the chunk its ObjectId "_id".
  RETURN_IF_ERROR(chunks_->InsertOne(Document{
      {"files_id", id_}, {"n", next_chunk_}, {"data", Binary{std::string_view(buffer_)}}}));
  // The number and the buffer change only once the insert has succeeded, so a failed chunk uses up
  // no number and `n` has no gaps. The buffer must also stay whole until then, as the document is
  // built from a view of it.
  ++next_chunk_;
  buffer_.clear();
  return absl::OkStatus();
}

absl::Status UploadStream::Write(std::string_view bytes) {
  if (!open_) return absl::FailedPreconditionError("The upload has ended");
  const std::size_t chunk_size = static_cast<std::size_t>(chunk_size_);
  while (!bytes.empty()) {
    // Takes what still fits into the current chunk. With a chunk size of 4 and 3 bytes waiting, a
    // write of 6 is split into 1, 4 and 1: two chunks are sent and one byte waits.
    const std::size_t piece = std::min(chunk_size - buffer_.size(), bytes.size());
    buffer_.append(bytes.data(), piece);
    bytes.remove_prefix(piece);
    written_ += static_cast<std::int64_t>(piece);
    // A full chunk is sent at once, so each one sent from here has exactly the chunk size and only
    // the last, sent by Finish, can be shorter.
    if (buffer_.size() == chunk_size) RETURN_IF_ERROR(SendChunk());
  }
  return absl::OkStatus();
}

absl::StatusOr<std::int64_t> UploadStream::Finish() {
  // Moved into a local that lives through the call below, which gets only a pointer to it.
  const std::optional<Document> metadata = std::move(metadata_);
  return Finish(metadata.has_value() ? &*metadata : nullptr);
}

// Writes the metadata given here and not the one from the constructor; null leaves the field out.
// The rest of the buffer is sent before the files document, so the document appears only when all
// its chunks are stored.
absl::StatusOr<std::int64_t> UploadStream::Finish(const Document* metadata) {
  if (!open_) return absl::FailedPreconditionError("The upload has ended");
  absl::Status status;
  // Nothing is waiting when the size is an exact multiple of the chunk size or zero. No empty
  // chunk is written then, and an empty file has just its files document, with length 0.
  if (!buffer_.empty()) status = SendChunk();
  if (status.ok()) {
    Document file{{"_id", id_},
                  {"length", written_},
                  {"chunkSize", chunk_size_},
                  {"uploadDate", absl::Now()},
                  {"filename", filename_}};
    if (metadata != nullptr) file.Append("metadata", *metadata);
    status = files_->InsertOne(file);
  }
  if (!status.ok()) {
    // The files document is not there: take the chunks away with the stream.
    (void)Abort();
    return status;
  }
  End();
  // End leaves the byte count alone, so it can still be answered here.
  return written_;
}

absl::Status UploadStream::Abort() {
  // After a successful Finish this return is what protects the stored file, since the delete below
  // goes by its identifier alone.
  if (!open_) return absl::OkStatus();
  // The stream is closed before the delete, so even a failed delete is tried only once and its
  // error goes to this caller.
  End();
  return chunks_->DeleteMany(Document{{"files_id", id_}}).status();
}

}  // namespace vornal::mongo
