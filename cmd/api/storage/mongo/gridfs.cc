#include "cmd/api/storage/mongo/gridfs.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <utility>

#include "pkg/util/status_macros.h"

namespace vornal::mongo {
namespace {

// A text identifier as libbson's value type. REQUIRES `text` outlives the value.
bson_value_t TextValue(std::string& text) {
  bson_value_t value;
  value.value_type = BSON_TYPE_UTF8;
  value.value.v_utf8.str = text.data();
  value.value.v_utf8.len = static_cast<std::uint32_t>(text.size());
  return value;
}

constexpr std::size_t kReadBufferBytes = 64 * 1024;

}  // namespace

OpenedBucket::OpenedBucket(OpenedBucket&& other) noexcept
    : pool_(other.pool_),
      client_(std::move(other.client_)),
      database_(std::exchange(other.database_, nullptr)),
      bucket_(std::exchange(other.bucket_, nullptr)) {}

// Released in reverse order of acquisition.
OpenedBucket::~OpenedBucket() {
  if (bucket_ != nullptr) mongoc_gridfs_bucket_destroy(bucket_);
  if (database_ != nullptr) mongoc_database_destroy(database_);
}

absl::StatusOr<OpenedBucket> GridFSBucket::Open() const {
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  OpenedBucket opened(*pool_, std::move(client));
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
  std::string id_text(id);
  const bson_value_t file_id = TextValue(id_text);
  const std::string name(filename);
  Document opts;
  if (metadata != nullptr) opts.Append("metadata", *metadata);
  bson_error_t error;
  mongoc_stream_t* stream = mongoc_gridfs_bucket_open_upload_stream_with_id(
      bucket_, &file_id, name.c_str(), opts.get(), &error);
  if (stream == nullptr) return pool_->ToStatus(error);
  return UploadStream(*pool_, std::move(client_), std::exchange(database_, nullptr),
                      std::exchange(bucket_, nullptr), stream, GridFSBucket::kChunkSizeBytes);
}

absl::StatusOr<Cursor> OpenedBucket::Find(const Document& filter, std::int64_t limit) && {
  Document opts;
  if (limit > 0) opts.Append("limit", limit);
  mongoc_cursor_t* cursor = mongoc_gridfs_bucket_find(bucket_, filter.get(), opts.get());
  Cursor out(*pool_, std::move(client_), std::exchange(database_, nullptr), nullptr,
             std::exchange(bucket_, nullptr), cursor);
  RETURN_IF_ERROR(out.InitialError());
  return out;
}

absl::StatusOr<DownloadStream> OpenedBucket::OpenDownloadStream(std::string_view id) && {
  std::string id_text(id);
  const bson_value_t file_id = TextValue(id_text);
  bson_error_t error;
  mongoc_stream_t* stream = mongoc_gridfs_bucket_open_download_stream(bucket_, &file_id, &error);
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
  absl::Status status;
  while (true) {
    const ssize_t n = mongoc_stream_read(handles_.stream, buffer.data(), buffer.size(), 0, 0);
    if (n == 0) break;
    if (n < 0) {
      bson_error_t error;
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
  if (!status.ok()) return status;
  return contents;
}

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

UploadStream::UploadStream(const ClientPool& pool, ScopedClient client, mongoc_database_t* database,
                           mongoc_gridfs_bucket_t* bucket, mongoc_stream_t* stream,
                           std::int32_t chunk_size)
    : handles_(pool, std::move(client), database, bucket, stream), chunk_size_(chunk_size) {}

UploadStream::UploadStream(UploadStream&& other) noexcept
    : handles_(std::move(other.handles_)),
      chunk_size_(other.chunk_size_),
      written_(std::exchange(other.written_, 0)) {}

UploadStream& UploadStream::operator=(UploadStream&& other) noexcept {
  if (this != &other) {
    Reset();
    handles_ = std::move(other.handles_);
    chunk_size_ = other.chunk_size_;
    written_ = std::exchange(other.written_, 0);
  }
  return *this;
}

UploadStream::~UploadStream() { Reset(); }

void UploadStream::Reset() {
  // Destroying an open upload stream would complete the file; abort instead.
  if (handles_.stream != nullptr) mongoc_gridfs_bucket_abort_upload(handles_.stream);
  handles_.Release();
}

absl::Status UploadStream::StreamError() const {
  bson_error_t error;
  if (mongoc_gridfs_bucket_stream_error(handles_.stream, &error))
    return handles_.pool->ToStatus(error);
  return absl::UnknownError("Failed writing a GridFS file");
}

absl::Status UploadStream::Write(std::string_view bytes) {
  if (handles_.stream == nullptr) return absl::FailedPreconditionError("The upload has ended");
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // Up to the end of the chunk being filled (see the header).
    const std::size_t room = static_cast<std::size_t>(chunk_size_ - written_ % chunk_size_);
    const std::size_t piece = std::min(room, bytes.size() - offset);
    const ssize_t n =
        mongoc_stream_write(handles_.stream, const_cast<char*>(bytes.data() + offset), piece, 0);
    if (n <= 0) return StreamError();
    offset += static_cast<std::size_t>(n);
    written_ += n;
  }
  return absl::OkStatus();
}

absl::StatusOr<std::int64_t> UploadStream::Finish() {
  if (handles_.stream == nullptr) return absl::FailedPreconditionError("The upload has ended");
  if (mongoc_stream_close(handles_.stream) != 0) {
    // A failed close leaves the chunks; take them away with the stream.
    absl::Status status = StreamError();
    Reset();
    return status;
  }
  mongoc_stream_destroy(std::exchange(handles_.stream, nullptr));
  const std::int64_t written = written_;
  Reset();
  return written;
}

absl::Status UploadStream::Abort() {
  if (handles_.stream == nullptr) return absl::OkStatus();
  absl::Status status;
  if (!mongoc_gridfs_bucket_abort_upload(handles_.stream)) status = StreamError();
  mongoc_stream_destroy(std::exchange(handles_.stream, nullptr));
  Reset();
  return status;
}

}  // namespace vornal::mongo
