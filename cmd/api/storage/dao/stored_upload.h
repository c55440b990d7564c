#ifndef VORNAL_CMD_API_STORAGE_DAO_STORED_UPLOAD_H_
#define VORNAL_CMD_API_STORAGE_DAO_STORED_UPLOAD_H_

#include <string>

#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/model/file_info.h"

namespace vornal::dao {

// The stored file that holds an upload's contents once the upload ended.
struct StoredUpload {
  model::FileInfo file;
  // The contents were stored before: the upload was removed and its uploader added to `file`.
  bool stored_before = false;
};

// Which part of ending an upload failed.
enum class UploadEndStep {
  kDeDuplication,  // looking for stored files with the same contents, or reusing one
  kStore,          // committing the upload as a new file
};

// Ends `upload`, whose contents were all written, so that each contents is stored once: when a
// stored file has the same contents (the first found by their MD5 digest, taken only when its
// length and SHA-256 digest agree too), the upload is removed and `uploader` becomes one of that
// file's uploaders, so that it may read what it uploaded; otherwise the upload is committed as a
// new file. On failure `failed_step` (when not null) names the failed part; an upload not yet
// ended is left for its owner to abort (or to the upload's destructor).
absl::StatusOr<StoredUpload> StoreUploadOnce(FilesDAO& files, FileUpload& upload,
                                             const std::string& uploader,
                                             UploadEndStep* failed_step);

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_STORED_UPLOAD_H_
