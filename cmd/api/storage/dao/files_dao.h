#ifndef VORNAL_CMD_API_STORAGE_DAO_FILES_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_FILES_DAO_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "pkg/util/list.h"

namespace vornal::model {
struct FileInfo;
}  // namespace vornal::model

namespace vornal::dao {

// The storage contract of stored files (a file info and its contents) (records of type
// model::FileInfo). Callers hold only this interface; the composition root chooses the
// implementation. Records travel by reference: writes may fill in the caller's record, finders
// answer records the caller owns, lists keep the store's order. A missing record is
// ErrNotFound() (store_errors.h); any other failure is the backing service's own error. Thread-
// safety: implementations are shared by all tasks and may be called concurrently.
class FilesDAO {
 public:
  virtual ~FilesDAO() = default;

  // Stores `contents` under the file info's identifier and file name, with the MD5 digest of the
  // contents and the file info's uploaders kept beside them; the identifier and the creation time are written back into
  // `file_info`.
  virtual absl::Status Create(model::FileInfo& file_info, const std::string& contents) = 0;

  // Adds `user_id` to the file's uploaders (once; a user already there is no change).
  // ErrNotFound() when there is no such file.
  virtual absl::Status AddUploader(const std::string& id, const std::string& user_id) = 0;

  // Removes the file and its contents for good. A missing file is answered with the backing
  // service's error.
  virtual absl::Status DeleteByID(const std::string& id) = 0;

  // The whole contents of the file; ErrNotFound() when there is none.
  virtual absl::StatusOr<std::string> FindContentsByID(const std::string& id) = 0;

  // The stored file named `filename` whose length and contents digest equal those of `contents`;
  // ErrNotFound() when there is none.
  virtual absl::StatusOr<model::FileInfo> FindFileInfo(const std::string& filename,
                                                       const std::string& contents) = 0;

  // One file by its name; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::FileInfo> FindFileInfoByFilename(const std::string& filename) = 0;

  // One file by its identifier; ErrNotFound() when there is none.
  virtual absl::StatusOr<model::FileInfo> FindFileInfoByID(const std::string& id) = 0;

  // The files whose contents have the MD5 digest `md5` (16 raw bytes).
  virtual absl::StatusOr<std::vector<model::FileInfo>> FindFileInfosByContentMD5(
      const util::List<std::uint8_t>& md5) = 0;

  // The files named `filename` whose contents have the MD5 digest `md5`.
  virtual absl::StatusOr<std::vector<model::FileInfo>> FindFileInfosByFilenameAndContentMD5(
      const std::string& filename, const util::List<std::uint8_t>& md5) = 0;

  // Receives one piece of a file's contents; a failure stops the reading.
  using ContentsSink = absl::FunctionRef<absl::Status(std::string_view piece)>;

  // Hands the file's contents to `sink` in consecutive pieces of `piece_bytes` (the last one the
  // remainder; none for empty contents), each read from the store after the previous one was
  // taken, so that no more than one piece is held whatever the file's size. Stops at the first
  // failure of `sink` and answers it. ErrNotFound() before any piece when there is no such file;
  // a store failure after pieces were handed over is answered as it is. REQUIRES: piece_bytes > 0.
  virtual absl::Status ReadContentsByID(const std::string& id, std::size_t piece_bytes,
                                        ContentsSink sink) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_FILES_DAO_H_
