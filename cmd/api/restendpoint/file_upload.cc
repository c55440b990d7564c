// File uploads: a multipart form whose "file" part streams into the files store as it
// arrives, so that no request holds the file. Contents already stored (same length, MD5 and
// SHA-256) are redirected to instead of being stored twice; either way the caller becomes an
// uploader of the file and may read it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/multipart.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/stored_upload.h"
#include "cmd/api/storage/model/file_info.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/jsonapi/error_object.h"

namespace vornal::restendpoint {
namespace {

// What a form may carry beside the file: field parts, part headers, delimiters.
constexpr std::uint64_t kFormOverheadBytes = 1024 * 1024;

constexpr char kUploadParseFailure[] = "Failed parsing multipart file upload";
constexpr char kUploadReadFailure[] = "Failed reading file upload";
constexpr char kUploadStoreFailure[] = "Failed storing file";
constexpr char kUploadDedupFailure[] = "Failed de-duping file";

void SendFileTooLarge(const log::Logger& logger, http::ResponseWriter& writer,
                      std::uint64_t max_file_bytes) {
  jsonapi::ErrorObject error;
  error.title = "Request Entity Too Large";
  error.detail = absl::StrCat("File exceeds the maximum size of ", max_file_bytes, " bytes");
  error.status = "413";
  SendErrors(logger, writer, {error});
}

// The stored name of an uploaded file: what follows the last "/" of the name the client sent,
// so that a path never reaches the store.
std::string StoredFilename(std::string_view sent) {
  const size_t slash = sent.rfind('/');
  return std::string(slash == std::string_view::npos ? sent : sent.substr(slash + 1));
}

// The request body as the multipart reader's source, limited to `limit` bytes: past it the
// source fails with ResourceExhausted and reads nothing more.
class LimitedUploadBody {
 public:
  LimitedUploadBody(http::Request& request, std::uint64_t limit)
      : request_(request), limit_(limit) {}

  absl::StatusOr<size_t> Read(char* buf, size_t len) {
    // One byte beyond the limit is asked for, so that a body of exactly the limit passes.
    const std::uint64_t room = limit_ - std::min(read_, limit_) + 1;
    absl::StatusOr<size_t> n = request_.ReadBody(buf, std::min<std::uint64_t>(len, room));
    if (!n.ok()) {
      failed_ = true;
      return n.status();
    }
    read_ += *n;
    if (read_ > limit_) {
      over_limit_ = true;
      return absl::ResourceExhaustedError("The request body exceeds the upload limit");
    }
    return n;
  }

  // The body could not be read (the client went away, a broken framing).
  bool failed() const { return failed_; }
  bool over_limit() const { return over_limit_; }

 private:
  http::Request& request_;
  const std::uint64_t limit_;
  std::uint64_t read_ = 0;
  bool failed_ = false;
  bool over_limit_ = false;
};

}  // namespace

void RestEndpoint::postFile(http::Request& request, http::ResponseWriter& writer) const {
  logger_.Trace("postFile()");
  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  if (files_dao_ == nullptr || caller == nullptr) {
    logger_.Error(kUploadStoreFailure, {{"error", "no files store or no caller"}});
    return SendInternalServerError(logger_, writer);
  }
  const std::uint64_t body_limit = max_file_bytes_ + kFormOverheadBytes;
  // Refused before a byte of the body is read; the connection then closes (or the stream is
  // reset) rather than taking the rest in.
  if (request.ContentLength() >= 0 &&
      static_cast<std::uint64_t>(request.ContentLength()) > body_limit) {
    return SendFileTooLarge(logger_, writer, max_file_bytes_);
  }
  absl::StatusOr<std::string> boundary = MultipartFormBoundary(request.Header("Content-Type"));
  if (!boundary.ok()) {
    logger_.Error(kUploadParseFailure, {{"error", boundary.status()}});
    return SendInternalServerError(logger_, writer);
  }

  LimitedUploadBody body(request, body_limit);
  MultipartReader reader([&body](char* buf, size_t len) { return body.Read(buf, len); }, *boundary);
  // Answers a failure of the form or its body; the upload (if any) is aborted as it goes away.
  auto fail = [&](const absl::Status& status, const char* text) {
    if (body.over_limit()) return SendFileTooLarge(logger_, writer, max_file_bytes_);
    logger_.Error(text, {{"error", status}});
    SendInternalServerError(logger_, writer);
  };

  std::unique_ptr<dao::FileUpload> upload;
  while (true) {
    absl::StatusOr<std::optional<MultipartPart>> part = reader.NextPart();
    if (!part.ok()) return fail(part.status(), kUploadParseFailure);
    if (!part->has_value()) break;
    // The first "file" part with a file name is the file; every other part is read and dropped.
    const MultipartPart& header = **part;
    if (upload != nullptr || header.name != "file" || !header.filename.has_value() ||
        header.filename->empty()) {
      continue;
    }
    model::FileInfo file_info;
    file_info.filename = StoredFilename(*header.filename);
    file_info.uploaded_by_user_ids.push_back(*caller);
    absl::StatusOr<std::unique_ptr<dao::FileUpload>> begun = files_dao_->BeginUpload(file_info);
    if (!begun.ok()) return fail(begun.status(), kUploadStoreFailure);
    upload = *std::move(begun);
    while (true) {
      absl::StatusOr<std::string_view> piece = reader.ReadPart();
      if (!piece.ok())
        return fail(piece.status(), body.failed() ? kUploadReadFailure : kUploadParseFailure);
      if (piece->empty()) break;
      if (absl::Status written = upload->Write(*piece); !written.ok()) {
        if (absl::IsResourceExhausted(written)) {
          return SendFileTooLarge(logger_, writer, max_file_bytes_);
        }
        return fail(written, kUploadStoreFailure);
      }
    }
  }
  if (upload == nullptr) {
    return fail(absl::InvalidArgumentError("http: no such file"), kUploadParseFailure);
  }

  dao::UploadEndStep failed_step = dao::UploadEndStep::kStore;
  absl::StatusOr<dao::StoredUpload> stored =
      dao::StoreUploadOnce(*files_dao_, *upload, *caller, &failed_step);
  if (!stored.ok()) {
    return fail(stored.status(), failed_step == dao::UploadEndStep::kDeDuplication
                                     ? kUploadDedupFailure
                                     : kUploadStoreFailure);
  }
  if (stored->stored_before) {
    writer.Header().Set("Location", absl::StrCat("/v1/fileInfos/", stored->file.id));
    writer.WriteHeader(302);
    return;
  }
  // As for every file info answered here, the creation time is not shown.
  stored->file.created_at = model::Time();
  writer.Header().Set("Location", absl::StrCat("/v1/fileInfos/", stored->file.id));
  Envelope answer;
  answer.Record("fileInfo", stored->file);
  SendEnvelope(logger_, writer, 201, answer);
}

}  // namespace vornal::restendpoint
