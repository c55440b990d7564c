/*
 * Passes each piece of an upload through two running OpenSSL digests and then on to the GridFS
 * stream. Write() may be called many times, and the digests can be asked for in between because
 * they are taken from a copy of the running state. Commit() or Abort() ends the upload by setting
 * ended_, after which Write() and Commit() are refused and Abort() does nothing. An upload that
 * neither has ended is aborted by the destructor.
 */
#include "cmd/api/storage/mongo/stores/file_upload.h"

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/mongo/bson.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo {
namespace {

// Returns a context that the caller must free, or null when it cannot be allocated or set up.
EVP_MD_CTX* NewDigest(const EVP_MD* kind) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx != nullptr && EVP_DigestInit_ex(ctx, kind, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

// The digest of `ctx` so far, `ctx` left as it is; empty on failure.
std::string DigestSoFar(const EVP_MD_CTX* ctx) {
  if (ctx == nullptr) return "";
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Finishing a context makes it unusable for further bytes, so the copy is finished and the
  // upload can go on. The order of the conditions keeps a null copy away from the OpenSSL calls.
  const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx) == 1 &&
                  EVP_DigestFinal_ex(copy, digest, &length) == 1;
  EVP_MD_CTX_free(copy);
  return ok ? std::string(reinterpret_cast<const char*>(digest), length) : "";
}

}  // namespace

MongoFileUpload::MongoFileUpload(UploadStream stream, model::FileInfo file_info, Collection files,
                                 std::uint64_t max_bytes)
    : stream_(std::move(stream)),
      file_info_(std::move(file_info)),
      files_(std::move(files)),
      max_bytes_(max_bytes),
      md5_(NewDigest(EVP_md5())),
      sha256_(NewDigest(EVP_sha256())) {}

MongoFileUpload::~MongoFileUpload() {
  if (!ended_) {
    // A destructor cannot return the status, so a failed abort is logged.
    if (absl::Status aborted = Abort(); !aborted.ok()) {
      log::Error("Failed aborting gridfs upload", {{"error", aborted}});
    }
  }
  EVP_MD_CTX_free(md5_);
  EVP_MD_CTX_free(sha256_);
}

absl::Status MongoFileUpload::Write(std::string_view bytes) {
  if (ended_) return absl::FailedPreconditionError("The upload has ended");
  // size_ never exceeds max_bytes_, so the subtraction cannot wrap, whereas adding the two sizes
  // could. With a cap of 10 and 8 bytes written, 2 more pass and 3 are refused before the digests
  // or the stream see them.
  if (bytes.size() > max_bytes_ - size_) {
    return absl::ResourceExhaustedError(
        absl::StrCat("File exceeds the maximum size of ", max_bytes_, " bytes"));
  }
  // The digests take the bytes first, so when they fail this piece is not sent to the bucket.
  if (md5_ == nullptr || sha256_ == nullptr ||
      EVP_DigestUpdate(md5_, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestUpdate(sha256_, bytes.data(), bytes.size()) != 1) {
    return absl::InternalError("Failed computing the digests of an upload");
  }
  size_ += bytes.size();
  return stream_.Write(bytes);
}

void MongoFileUpload::SetFilename(std::string filename) {
  // The name is kept twice: this copy is returned by Commit(), the stream's copy goes with the
  // upload. The copy has to come before the move.
  file_info_.filename = filename;
  stream_.set_filename(std::move(filename));
}

model::Md5Digest MongoFileUpload::Md5() const {
  model::Md5Digest md5{};
  const std::string digest = DigestSoFar(md5_);
  // A failed digest is an empty string and does not match the 16 bytes of an MD5. The result then
  // stays all zeros, since the return type carries no status.
  if (digest.size() == md5.size()) std::copy(digest.begin(), digest.end(), md5.begin());
  return md5;
}

absl::StatusOr<std::string> MongoFileUpload::Sha256Bytes() const {
  std::string digest = DigestSoFar(sha256_);
  if (digest.size() != 32) return absl::InternalError("Failed computing a SHA-256 digest");
  return digest;
}

absl::StatusOr<bool> MongoFileUpload::IsSameContents(const model::FileInfo& candidate) {
  const model::Md5Digest md5 = Md5();
  ASSIGN_OR_RETURN(const std::string sha256, Sha256Bytes());
  const std::string_view md5_bytes(reinterpret_cast<const char*>(md5.data()), md5.size());
  // Lets the database compare length and both digests in one query, so no stored contents are
  // read. The answer covers the bytes written so far, and a file stored without "metadata.sha256"
  // does not match.
  ASSIGN_OR_RETURN(const std::optional<Document> same,
                   files_.FindOne(Document{{"_id", candidate.id},
                                           {"length", static_cast<std::int64_t>(size_)},
                                           {"metadata.md5", Binary{md5_bytes}},
                                           {"metadata.sha256", Binary{sha256}}}));
  return same.has_value();
}

absl::StatusOr<model::FileInfo> MongoFileUpload::Commit() {
  if (ended_) return absl::FailedPreconditionError("The upload has ended");
  // Set before any step that can fail: a failed commit cannot be repeated, and the destructor does
  // not abort afterwards.
  ended_ = true;
  const model::Md5Digest md5 = Md5();
  absl::StatusOr<std::string> sha256 = Sha256Bytes();
  // ended_ already keeps the destructor from aborting, so this path must do it itself.
  if (!sha256.ok()) {
    (void)stream_.Abort();
    return sha256.status();
  }
  Document metadata{
      {"md5", Binary{std::string_view(reinterpret_cast<const char*>(md5.data()), md5.size())}},
      {"sha256", Binary{*sha256}}};
  if (!file_info_.uploaded_by_user_ids.empty()) {
    metadata.Append("uploadedBy", Array::OfStrings(file_info_.uploaded_by_user_ids));
  }
  // The metadata is handed over only now because the digests are not final before the last byte.
  absl::StatusOr<std::int64_t> written = stream_.Finish(&metadata);
  if (!written.ok()) {
    log::Error("Failed writing contents to gridfs", {{"error", written.status()}});
    return written.status();
  }
  // The narrowing relies on the cap, which MongoFilesDAO::BeginUpload() takes from a limit no
  // larger than kMaxFileBytes.
  file_info_.size = static_cast<std::uint32_t>(*written);
  return file_info_;
}

absl::Status MongoFileUpload::Abort() {
  if (ended_) return absl::OkStatus();
  ended_ = true;
  return stream_.Abort();
}

}  // namespace vornal::mongo
