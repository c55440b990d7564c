#ifndef VORNAL_CMD_API_STORAGE_DAO_FILES_DAO_H_
#define VORNAL_CMD_API_STORAGE_DAO_FILES_DAO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/md5.h"
#include "pkg/util/list.h"

namespace vornal::model {
struct FileInfo;
}  // namespace vornal::model

namespace vornal::dao {

// One file being stored piece by piece (FilesDAO::BeginUpload). The contents go to the store as
// they arrive while their length, MD5 and SHA-256 are computed, so the upload holds a bounded
// part of them whatever the file's size. Until Commit() nothing of the file is listed or found;
// an upload that goes away uncommitted is aborted. Thread-safety: one task at a time.
class FileUpload {
 public:
  virtual ~FileUpload() = default;

  // Appends `bytes` to the contents. ResourceExhausted "File exceeds the maximum size of N
  // bytes" (N the store's cap), with nothing of `bytes` taken, when they would make the contents
  // longer than the cap. Any failure leaves the upload to be aborted.
  virtual absl::Status Write(std::string_view bytes) = 0;
  // Bytes written so far.
  virtual std::uint64_t size() const = 0;
  // The name the file is stored under at Commit(), in place of the one it began with, for an
  // upload whose name is known only at its end.
  virtual void SetFilename(std::string filename) = 0;
  // The MD5 digest of the contents written so far (as model::FileInfo::ComputeHashForContents
  // gives it), for the lookup of stored candidates.
  virtual model::Md5Digest Md5() const = 0;
  // Whether the stored file `candidate` holds the same contents: its stored length, MD5 and
  // SHA-256 all equal those of the contents written. MD5 alone can be forged on purpose, so a
  // candidate found by it counts only when this holds. False for a file no longer stored.
  virtual absl::StatusOr<bool> IsSameContents(const model::FileInfo& candidate) = 0;
  // Stores the file with the record's name and uploaders, its size and digests, and answers the
  // stored record (its identifier and size filled in, as Create fills them). The upload has then
  // ended, committed or (on failure) removed.
  virtual absl::StatusOr<model::FileInfo> Commit() = 0;
  // Removes what was written; nothing of the upload stays. Ends the upload.
  virtual absl::Status Abort() = 0;
};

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
  // contents and the file info's uploaders kept beside them; the identifier and the creation time
  // are written back into `file_info`.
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
  // a store failure after pieces were handed over is answered as it is. The reads draw on the
  // running task's caller's share of the store (sched::CurrentCaller).
  // REQUIRES: piece_bytes > 0.
  virtual absl::Status ReadContentsByID(const std::string& id, std::size_t piece_bytes,
                                        ContentsSink sink) = 0;

  // Starts storing a new file named after `file_info` (its name and uploaders; an empty
  // identifier is given a new one) whose contents arrive piece by piece.
  virtual absl::StatusOr<std::unique_ptr<FileUpload>> BeginUpload(
      const model::FileInfo& file_info) = 0;
};

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_FILES_DAO_H_
