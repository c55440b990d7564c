#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_FILE_UPLOAD_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_FILE_UPLOAD_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/gridfs.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace vornal::mongo {

// A file streamed into the GridFS bucket of MongoFilesDAO (files_store.h): the chunks go to
// the bucket as they fill, the length and both digests are kept on the way, and Commit()
// writes the files document in the store's layout (name, "md5", "sha256", "uploadedBy"), so
// nothing is listed before. Holds one chunk and two digest states.
//
// Thread-safety: one task at a time. REQUIRES the store's database outlives it.
class MongoFileUpload : public dao::FileUpload {
 public:
  // `file_info` gives the name, the identifier and the uploaders; `files` is the bucket's
  // files collection (for IsSameContents); `max_bytes` the cap.
  MongoFileUpload(UploadStream stream, model::FileInfo file_info, Collection files,
                  std::uint64_t max_bytes);
  ~MongoFileUpload() override;
  MongoFileUpload(const MongoFileUpload&) = delete;
  MongoFileUpload& operator=(const MongoFileUpload&) = delete;

  absl::Status Write(std::string_view bytes) override;
  std::uint64_t size() const override { return size_; }
  void SetFilename(std::string filename) override;
  model::Md5Digest Md5() const override;
  absl::StatusOr<bool> IsSameContents(const model::FileInfo& candidate) override;
  absl::StatusOr<model::FileInfo> Commit() override;
  absl::Status Abort() override;

 private:
  // The SHA-256 digest of what was written; Internal when OpenSSL cannot give it.
  absl::StatusOr<std::string> Sha256Bytes() const;

  UploadStream stream_;
  model::FileInfo file_info_;
  const Collection files_;
  const std::uint64_t max_bytes_;
  std::uint64_t size_ = 0;
  // Null when OpenSSL could not set it up; every digest then fails.
  EVP_MD_CTX* md5_ = nullptr;
  EVP_MD_CTX* sha256_ = nullptr;
  bool ended_ = false;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_FILE_UPLOAD_H_
