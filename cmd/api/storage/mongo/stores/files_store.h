#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_FILES_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_FILES_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/gridfs.h"
#include "cmd/api/storage/mongo/indexes.h"

namespace vornal::mongo {

// Stored files in the GridFS bucket "fs" (file documents in "fs.files", contents in "fs.chunks"
// in chunks of 261,120 bytes), named by record identifiers. A file is written once and never
// changed; its files document appears only when the whole contents are stored.
//
// The files document's "metadata" holds the 16-byte MD5 digest ("md5") and the 32-byte SHA-256
// digest ("sha256") of the contents, both as generic binaries, and the uploaders' user
// identifiers ("uploadedBy", an array of texts, left out when there are none). MD5 collisions can
// be made on purpose, so FindFileInfo, the lookup that gets the contents themselves, takes a file
// for the same contents only when length, MD5 and SHA-256 all agree. The lookups by MD5 alone
// answer candidates: a caller that wants to reuse one in place of new contents confirms it with
// FindFileInfo (or by comparing the contents) first.
//
// Create's contents travel whole in memory; BeginUpload streams them, one chunk at a time, and
// writes the files document only at the commit; ReadContentsByID reads them piece by piece.
// Create and uploads refuse contents larger than the store's cap, which is never above
// 4 GiB - 1 bytes, the most a file info's 32-bit size can describe.
//
// Thread-safety: shared by all tasks; no state between calls. REQUIRES `db` outlives the store.
class MongoFilesDAO : public dao::FilesDAO {
 public:
  // The most bytes a file info can describe.
  static constexpr std::uint64_t kMaxFileBytes = 0xFFFFFFFFu;

  // `max_file_bytes` caps the contents that Create accepts; a cap above kMaxFileBytes is
  // kMaxFileBytes.
  explicit MongoFilesDAO(const Database& db, std::uint64_t max_file_bytes = kMaxFileBytes);

  std::uint64_t max_file_bytes() const { return max_file_bytes_; }

  // The indexes of "fs.files" that the store makes at start.
  static std::vector<IndexModel> Indexes();

  // InvalidArgument, before anything else happens, when `contents` is larger than the cap.
  // A write that fails part-way removes the chunks written so far.
  absl::Status Create(model::FileInfo& file_info, const std::string& contents) override;
  absl::Status AddUploader(const std::string& id, const std::string& user_id) override;
  absl::Status DeleteByID(const std::string& id) override;
  absl::StatusOr<std::string> FindContentsByID(const std::string& id) override;
  absl::StatusOr<model::FileInfo> FindFileInfo(const std::string& filename,
                                               const std::string& contents) override;
  absl::StatusOr<model::FileInfo> FindFileInfoByFilename(const std::string& filename) override;
  absl::StatusOr<model::FileInfo> FindFileInfoByID(const std::string& id) override;
  absl::StatusOr<std::vector<model::FileInfo>> FindFileInfosByContentMD5(
      const util::List<std::uint8_t>& md5) override;
  absl::StatusOr<std::vector<model::FileInfo>> FindFileInfosByFilenameAndContentMD5(
      const std::string& filename, const util::List<std::uint8_t>& md5) override;
  // Holds one piece and its chunks, whatever the file's size. Each piece is read from the
  // chunks collection on a client checked out (against the caller's share) for that piece only.
  absl::Status ReadContentsByID(const std::string& id, std::size_t piece_bytes,
                                ContentsSink sink) override;
  // A MongoFileUpload (file_upload.h) under the store's cap.
  absl::StatusOr<std::unique_ptr<dao::FileUpload>> BeginUpload(
      const model::FileInfo& file_info) override;

 private:
  // The first files document that `filter` selects; ErrNotFound when there is none.
  absl::StatusOr<model::FileInfo> FindOne(const Document& filter) const;
  // The bucket, or its failure logged as "Failed opening gridfs bucket".
  absl::StatusOr<OpenedBucket> OpenBucket() const;
  // How a file's contents lie in its chunks.
  struct Layout {
    std::int64_t length = 0;
    std::int64_t chunk_size = 0;
  };
  // The layout of the file `id`; ErrNotFound when there is none, other failures logged as
  // "Failed opening download stream".
  absl::StatusOr<Layout> FindLayout(const std::string& id) const;
  // Appends the bytes [begin, end) of the file to `out`, from its chunks read in one query; a
  // chunk missing or of the wrong size is DataLoss. REQUIRES begin < end <= layout.length.
  absl::Status ReadRange(const std::string& id, const Layout& layout, std::int64_t begin,
                         std::int64_t end, std::string& out) const;
  // The contents in pieces of `piece_bytes`, each read on its own client; read failures logged as
  // "Failed reading gridfs download stream".
  absl::Status ReadPieces(const std::string& id, std::size_t piece_bytes, ContentsSink sink) const;
  // At most one files document that `filter` selects, as a list.
  absl::StatusOr<std::vector<model::FileInfo>> FindAtMostOne(const Document& filter) const;

  const GridFSBucket bucket_;
  // "fs.files", for the uploaders in the files documents' "metadata".
  const Collection files_coll_;
  // "fs.chunks", read by downloads a piece at a time.
  const Collection chunks_coll_;
  const std::uint64_t max_file_bytes_;
};

// Makes the store's index on the contents' MD5 digest ("metadata.md5", which every upload's
// de-duplication looks up); the bucket's own indexes are made by the first upload.
std::unique_ptr<MongoFilesDAO> NewFilesDAO(
    const Database& db, std::uint64_t max_file_bytes = MongoFilesDAO::kMaxFileBytes);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_FILES_STORE_H_
