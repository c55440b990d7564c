#include "cmd/api/storage/dao/stored_upload.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "pkg/log/log.h"

namespace vornal::dao {

absl::StatusOr<StoredUpload> StoreUploadOnce(FilesDAO& files, FileUpload& upload,
                                             const std::string& uploader,
                                             UploadEndStep* failed_step) {
  const auto failed = [failed_step](UploadEndStep step, absl::Status status) {
    if (failed_step != nullptr) *failed_step = step;
    return status;
  };
  const model::Md5Digest md5 = upload.Md5();
  absl::StatusOr<std::vector<model::FileInfo>> candidates =
      files.FindFileInfosByContentMD5(util::List<std::uint8_t>(md5.begin(), md5.end()));
  if (!candidates.ok()) return failed(UploadEndStep::kDeDuplication, candidates.status());
  if (!candidates->empty()) {
    model::FileInfo& candidate = candidates->front();
    absl::StatusOr<bool> same = upload.IsSameContents(candidate);
    if (!same.ok()) return failed(UploadEndStep::kDeDuplication, same.status());
    if (*same) {
      if (absl::Status added = files.AddUploader(candidate.id, uploader); !added.ok()) {
        return failed(UploadEndStep::kDeDuplication, added);
      }
      if (absl::Status aborted = upload.Abort(); !aborted.ok()) {
        // The stored file stands; what is left of the copy is chunks that nothing lists.
        log::Error("Failed removing duplicate upload", {{"error", aborted}});
      }
      return StoredUpload{.file = std::move(candidate), .stored_before = true};
    }
  }
  absl::StatusOr<model::FileInfo> stored = upload.Commit();
  if (!stored.ok()) return failed(UploadEndStep::kStore, stored.status());
  return StoredUpload{.file = *std::move(stored), .stored_before = false};
}

}  // namespace vornal::dao
