/*
 * Stores files in the GridFS bucket "fs", where "fs.files" describes each file and "fs.chunks"
 * holds its bytes. Contents arrive whole through Create() or in pieces through BeginUpload(); both
 * ways record the digests and uploaders under "metadata", which the lookups by contents match on.
 * The lookups that return file infos all end in FindAtMostOne(), which decodes a single document.
 * Reads of contents go through ReadPieces(), which gets the length and chunk size once and has
 * ReadRange() fetch and verify just the chunks that each piece needs.
 */
#include "cmd/api/storage/mongo/stores/files_store.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <tuple>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/file_upload.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"
#include "pkg/util/sha256.h"

namespace vornal::mongo {
namespace {

// The store's reading of a files document; "metadata" is not carried into file infos.
struct FsFilesDocType {
  std::string id;
  std::string filename;
  // Wider than the 32-bit size of a file info, so that DecodeFileInfo() can notice a file that is
  // too large instead of cutting its length short.
  std::uint64_t length = 0;
  model::Time upload_date;

  // Ties each member to its key in the stored document, which for the identifier is "_id".
  static constexpr auto Fields() {
    return model::FieldList{
        model::Field(&FsFilesDocType::id, "id", "_id"),
        model::Field(&FsFilesDocType::filename, "filename", "filename"),
        model::Field(&FsFilesDocType::length, "length", "length"),
        model::Field(&FsFilesDocType::upload_date, "uploadDate", "uploadDate"),
    };
  }
};

// The view borrows the digest's memory, so the digest must outlive every use of the view.
std::string_view Bytes(const model::Md5Digest& digest) {
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string_view Bytes(const util::List<std::uint8_t>& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Rebuilt from pointer and length because absl::string_view can be a type of its own, distinct
// from std::string_view.
std::string Hex(std::string_view bytes) {
  return absl::BytesToHexString(absl::string_view(bytes.data(), bytes.size()));
}

// Logs its own failures, so callers just pass the status on.
absl::StatusOr<model::FileInfo> DecodeFileInfo(DocumentView document) {
  FsFilesDocType file;
  absl::Status status = support::DecodeRecord(document, file);
  // Must come before the cast to 32 bits further down, which would silently drop the upper bits of
  // a larger length.
  if (status.ok() && file.length > MongoFilesDAO::kMaxFileBytes) {
    status = absl::OutOfRangeError(absl::StrCat("gridfs file ", file.id, " has ", file.length,
                                                " bytes, more than a file info can describe"));
  }
  if (!status.ok()) {
    log::Error("Failed decoding gridfs file", {{"error", status}});
    return status;
  }
  model::FileInfo file_info;
  file_info.id = std::move(file.id);
  file_info.filename = std::move(file.filename);
  file_info.size = static_cast<std::uint32_t>(file.length);
  file_info.created_at = file.upload_date;
  const std::optional<ValueView> metadata = document.Find("metadata");
  // Metadata is optional. When it is absent, is no document or has no "uploadedBy", the empty
  // optional is passed along and the file simply has no uploaders.
  const std::optional<DocumentView> fields =
      metadata.has_value() ? metadata->AsDocument() : std::optional<DocumentView>();
  const std::optional<ValueView> uploaders =
      fields.has_value() ? fields->Find("uploadedBy") : std::optional<ValueView>();
  if (uploaders.has_value() && uploaders->IsArray()) {
    // A BSON array is stored as a document whose keys are the positions, so it is walked as one
    // and the keys are ignored.
    const DocumentView elements = *uploaders->AsDocument();
    for (const auto& [key, uploader] : elements) {
      // Elements that are not strings are skipped and do not make the file unreadable.
      if (const std::optional<std::string_view> text = uploader.AsString()) {
        file_info.uploaded_by_user_ids.emplace_back(*text);
      }
    }
  }
  return file_info;
}

constexpr char kOpenDownloadFailure[] = "Failed opening download stream";

// The pieces in which FindContentsByID gathers a whole file.
constexpr std::size_t kWholeReadPieceBytes = 1'000'000;

}  // namespace

// The bucket and the two collection handles address the same data: the bucket writes, deletes and
// lists files, while the handles serve direct queries and updates. A caller can lower the size
// limit but cannot raise it above kMaxFileBytes.
MongoFilesDAO::MongoFilesDAO(const Database& db, std::uint64_t max_file_bytes)
    : bucket_(db.GetBucket("fs")),
      files_coll_(db.GetCollection("fs.files")),
      chunks_coll_(db.GetCollection("fs.chunks")),
      max_file_bytes_(std::min(max_file_bytes, kMaxFileBytes)) {}

std::vector<IndexModel> MongoFilesDAO::Indexes() {
  std::vector<IndexModel> indexes;
  // The lookups by contents all include this field. Lookups by identifier use the index that
  // MongoDB keeps on "_id".
  indexes.push_back(IndexModel::Ascending("metadata.md5"));
  return indexes;
}

std::unique_ptr<MongoFilesDAO> NewFilesDAO(const Database& db, std::uint64_t max_file_bytes) {
  auto store = std::make_unique<MongoFilesDAO>(db, max_file_bytes);
  const absl::Status status = EnsureIndexes(db.GetCollection("fs.files"), MongoFilesDAO::Indexes());
  if (!status.ok()) log::Fatal("Failed ensuring file indexes exist", {{"error", status}});
  return store;
}

absl::Status MongoFilesDAO::Create(model::FileInfo& file_info, const std::string& contents) {
  // Checked before anything else, so contents that are too large leave file_info unchanged.
  // Exactly max_file_bytes_ bytes are still accepted.
  if (contents.size() > max_file_bytes_) {
    return absl::InvalidArgumentError(absl::StrCat("File contents of ", contents.size(),
                                                   " bytes are larger than the ", max_file_bytes_,
                                                   " bytes a file may hold"));
  }
  if (file_info.id.empty()) file_info.id = NewRecordID();
  const model::Md5Digest md5 = model::FileInfo::ComputeHashForContents(contents);
  // Both digests are ready before the bucket is opened, so a hashing failure leaves the database
  // untouched.
  ASSIGN_OR_RETURN(const util::Sha256Digest sha256, util::Sha256(contents));
  Document metadata{{"md5", Binary{Bytes(md5)}}, {"sha256", Binary{util::DigestBytes(sha256)}}};
  if (!file_info.uploaded_by_user_ids.empty()) {
    metadata.Append("uploadedBy", Array::OfStrings(file_info.uploaded_by_user_ids));
  }

  absl::StatusOr<OpenedBucket> bucket = OpenBucket();
  if (!bucket.ok()) return bucket.status();
  // The opened bucket is given up to the stream and must not be used after this call.
  absl::StatusOr<UploadStream> upload =
      std::move(*bucket).OpenUploadStream(file_info.id, file_info.filename, &metadata);
  if (!upload.ok()) {
    log::Error("Failed opening upload stream", {{"error", upload.status()}});
    return upload.status();
  }
  if (absl::Status written = upload->Write(contents); !written.ok()) {
    log::Error("Failed writing contents to gridfs", {{"error", written}});
    // The write error is the one to answer; chunks an abort cannot remove are orphans that no
    // files document lists.
    if (absl::Status aborted = upload->Abort(); !aborted.ok()) {
      log::Error("Failed aborting gridfs upload", {{"error", aborted}});
    }
    return written;
  }
  // Fits in 32 bits because the check at the top bounds the contents by max_file_bytes_, which is
  // at most kMaxFileBytes.
  file_info.size = static_cast<std::uint32_t>(contents.size());
  // Finishing can still fail after every byte was accepted, so its status decides whether the file
  // was created.
  return upload->Finish().status();
}

absl::Status MongoFilesDAO::AddUploader(const std::string& id, const std::string& user_id) {
  // $addToSet adds the user only when absent and creates the array when there is none, so
  // concurrent or repeated calls leave no duplicates.
  ASSIGN_OR_RETURN(
      UpdateResult result,
      files_coll_.UpdateOne(Document{{"_id", id}},
                            Document{{"$addToSet", Document{{"metadata.uploadedBy", user_id}}}}));
  // Tests for a match and not for a change: adding "u1" to ["u1"] changes nothing but matches the
  // file, and is a success.
  if (result.matched == 0) return dao::ErrNotFound();
  log::Debug("Added uploader to file", {{"file", id}});
  return absl::OkStatus();
}

absl::Status MongoFilesDAO::DeleteByID(const std::string& id) {
  const absl::Status status = bucket_.DeleteByID(id);
  if (!status.ok()) log::Error("Failed deleting bucket", {{"error", status}});
  return status;
}

absl::StatusOr<std::string> MongoFilesDAO::FindContentsByID(const std::string& id) {
  std::string contents;
  // Pieces arrive in file order, so appending them rebuilds the file. If a later piece fails, the
  // part gathered so far is dropped and only the error is returned.
  RETURN_IF_ERROR(ReadPieces(id, kWholeReadPieceBytes, [&](std::string_view piece) {
    contents.append(piece);
    return absl::OkStatus();
  }));
  return contents;
}

absl::StatusOr<model::FileInfo> MongoFilesDAO::FindFileInfo(const std::string& filename,
                                                            const std::string& contents) {
  const model::Md5Digest md5 = model::FileInfo::ComputeHashForContents(contents);
  log::Trace("FindFileInfo()",
             {{"filename", filename}, {"length", contents.size()}, {"md5", Hex(Bytes(md5))}});
  ASSIGN_OR_RETURN(const util::Sha256Digest sha256, util::Sha256(contents));
  // The MD5 condition can use the index, while length and SHA-256 rule out a different file with
  // the same MD5. The length is cast because BSON has no unsigned integers. A file stored without
  // a SHA-256 is not found here.
  return FindOne(Document{{"filename", filename},
                          {"length", static_cast<std::int64_t>(contents.size())},
                          {"metadata.md5", Binary{Bytes(md5)}},
                          {"metadata.sha256", Binary{util::DigestBytes(sha256)}}});
}

absl::StatusOr<model::FileInfo> MongoFilesDAO::FindFileInfoByFilename(const std::string& filename) {
  log::Trace("FindFileInfoByFilename()", {{"filename", filename}});
  // Nothing here keeps names unique. With several files of one name the result is whichever the
  // database returns first, as no order is asked for.
  return FindOne(Document{{"filename", filename}});
}

absl::StatusOr<model::FileInfo> MongoFilesDAO::FindFileInfoByID(const std::string& id) {
  log::Trace("FindFileInfoByID()", {{"id", id}});
  return FindOne(Document{{"_id", id}});
}

absl::StatusOr<std::vector<model::FileInfo>> MongoFilesDAO::FindFileInfosByContentMD5(
    const util::List<std::uint8_t>& md5) {
  log::Trace("FindFileInfosByContentMD5()", {{"md5", Hex(Bytes(md5))}});
  // Despite the list type, at most one file comes back even when several share the digest. No
  // match gives an empty list and not NotFound.
  return FindAtMostOne(Document{{"metadata.md5", Binary{Bytes(md5)}}});
}

absl::StatusOr<std::vector<model::FileInfo>> MongoFilesDAO::FindFileInfosByFilenameAndContentMD5(
    const std::string& filename, const util::List<std::uint8_t>& md5) {
  log::Trace("FindFileInfosByFilenameAndContentMD5()",
             {{"filename", filename}, {"md5", Hex(Bytes(md5))}});
  return FindAtMostOne(Document{{"filename", filename}, {"metadata.md5", Binary{Bytes(md5)}}});
}

absl::Status MongoFilesDAO::ReadContentsByID(const std::string& id, std::size_t piece_bytes,
                                             ContentsSink sink) {
  log::Trace("ReadContentsByID()", {{"id", id}, {"pieceBytes", piece_bytes}});
  return ReadPieces(id, piece_bytes, sink);
}

absl::StatusOr<MongoFilesDAO::Layout> MongoFilesDAO::FindLayout(const std::string& id) const {
  FindOptions options;
  // Fetches just the two numbers that the chunk arithmetic needs.
  options.projection = Document{{"length", 1}, {"chunkSize", 1}};
  options.limit = 1;
  absl::StatusOr<std::optional<Document>> found =
      files_coll_.FindOne(Document{{"_id", id}}, options);
  if (!found.ok()) {
    log::Error(kOpenDownloadFailure, {{"error", found.status()}});
    return found.status();
  }
  if (!found->has_value()) return dao::ErrNotFound();
  const DocumentView file = (*found)->view();
  const std::optional<ValueView> length = file.Find("length");
  const std::optional<ValueView> chunk_size = file.Find("chunkSize");
  // A field that is missing or not a number becomes -1 here or 0 below, and both are refused by
  // the next check. A length of 0 is valid, being an empty file, but a chunk size of 0 is not,
  // since ReadRange() divides by it.
  const std::int64_t bytes = length.has_value() ? length->AsInt64().value_or(-1) : -1;
  const std::int64_t chunk = chunk_size.has_value() ? chunk_size->AsInt64().value_or(0) : 0;
  if (bytes < 0 || chunk <= 0) {
    const absl::Status damaged =
        absl::DataLossError(absl::StrCat("gridfs file ", id, " has no valid length or chunk size"));
    log::Error(kOpenDownloadFailure, {{"error", damaged}});
    return damaged;
  }
  return Layout{.length = bytes, .chunk_size = chunk};
}

// Appends the bytes from `begin` up to but not including `end` to `out`. Requires 0 <= begin < end
// <= layout.length, which the loop in ReadPieces() ensures. On failure `out` may already hold some
// of the bytes.
absl::Status MongoFilesDAO::ReadRange(const std::string& id, const Layout& layout,
                                      std::int64_t begin, std::int64_t end,
                                      std::string& out) const {
  // With chunks of 100 bytes, the range 250 to 420 needs chunks 2 to 4. Taking end - 1 matters at
  // a boundary: an end of 400 stops at chunk 3 and does not ask for chunk 4.
  const std::int64_t first = begin / layout.chunk_size;
  const std::int64_t last = (end - 1) / layout.chunk_size;
  FindOptions options;
  // The loop below counts the chunks upwards, so they must arrive in order.
  options.sort = Document{{"n", 1}};
  ASSIGN_OR_RETURN(
      Cursor cursor,
      chunks_coll_.Find(
          Document{{"files_id", id}, {"n", Document{{"$gte", first}, {"$lte", last}}}}, options));
  std::int64_t expected = first;
  while (true) {
    ASSIGN_OR_RETURN(std::optional<DocumentView> chunk, cursor.Next());
    if (!chunk.has_value()) break;
    const std::optional<ValueView> n = chunk->Find("n");
    const std::optional<ValueView> data = chunk->Find("data");
    const std::int64_t number = n.has_value() ? n->AsInt64().value_or(-1) : -1;
    const std::optional<std::string_view> bytes =
        data.has_value() ? data->AsBinary() : std::optional<std::string_view>();
    const std::int64_t chunk_begin = expected * layout.chunk_size;
    // All chunks are full except possibly the last one of the file: at a length of 430, chunk 4
    // starts at 400 and must hold exactly 30 bytes.
    const std::int64_t chunk_bytes = std::min(layout.chunk_size, layout.length - chunk_begin);
    // Comparing with the expected number catches gaps and duplicates alike: if chunk 3 is missing,
    // chunk 4 arrives while 3 is expected. A wrong size would shift all later bytes, so it is
    // refused as well.
    if (number != expected || !bytes.has_value() ||
        static_cast<std::int64_t>(bytes->size()) != chunk_bytes) {
      return absl::DataLossError(
          absl::StrCat("gridfs file ", id, " has a missing or damaged chunk ", expected));
    }
    // Cuts the chunk down to the wanted range, in offsets within the chunk. For 250 to 420 in a
    // file of 430 bytes, chunk 2 gives 50 to 100, chunk 3 gives 0 to 100 and chunk 4 gives 0 to
    // 20, together 170 bytes.
    const std::int64_t from = std::max(begin, chunk_begin) - chunk_begin;
    const std::int64_t to = std::min(end, chunk_begin + chunk_bytes) - chunk_begin;
    out.append(bytes->data() + from, static_cast<std::size_t>(to - from));
    ++expected;
  }
  // The loop cannot notice chunks missing at the end, because the cursor just runs out. In the
  // example, `expected` must have reached 5.
  if (expected != last + 1) {
    return absl::DataLossError(
        absl::StrCat("gridfs file ", id, " has a missing or damaged chunk ", expected));
  }
  return absl::OkStatus();
}

absl::Status MongoFilesDAO::ReadPieces(const std::string& id, std::size_t piece_bytes,
                                       ContentsSink sink) const {
  // The layout is read once and used for all pieces. If the file is deleted meanwhile, a later
  // piece finds its chunks missing and the read ends in DataLoss.
  ASSIGN_OR_RETURN(const Layout layout, FindLayout(id));
  // A piece size of 0 would never advance the loop, so it is raised to 1.
  const std::int64_t step = static_cast<std::int64_t>(std::max<std::size_t>(piece_bytes, 1));
  std::string piece;
  // For an empty file the loop does not run: the sink is never called and the result is OK.
  for (std::int64_t begin = 0; begin < layout.length; begin += step) {
    // The last piece may be shorter: 2,500,000 bytes in pieces of 1,000,000 give two full pieces
    // and one of 500,000.
    const std::int64_t end = std::min(layout.length, begin + step);
    // The same buffer serves every piece, so a sink that wants to keep the bytes must copy them
    // before it returns.
    piece.clear();
    // Each piece is read on a client of its own, returned before the piece is handed over: a
    // reader that takes its time holds no client between pieces.
    if (absl::Status read = ReadRange(id, layout, begin, end, piece); !read.ok()) {
      log::Error("Failed reading gridfs download stream", {{"error", read}});
      return read;
    }
    // An error from the sink stops the read and is returned as it is.
    RETURN_IF_ERROR(sink(piece));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<dao::FileUpload>> MongoFilesDAO::BeginUpload(
    const model::FileInfo& file_info) {
  // The caller's record is const, so a generated identifier goes into this copy and reaches the
  // caller in the result of Commit().
  model::FileInfo record = file_info;
  if (record.id.empty()) record.id = NewRecordID();
  log::Trace("BeginUpload()", {{"id", record.id}, {"filename", record.filename}});
  ASSIGN_OR_RETURN(OpenedBucket bucket, OpenBucket());
  // No metadata is given yet, since the digests are unknown until the last byte;
  // MongoFileUpload::Commit() supplies it.
  absl::StatusOr<UploadStream> stream =
      std::move(bucket).OpenUploadStream(record.id, record.filename, nullptr);
  if (!stream.ok()) {
    log::Error("Failed opening upload stream", {{"error", stream.status()}});
    return stream.status();
  }
  // The size limit is passed on and enforced at each write, as the final length is not known here.
  return std::make_unique<MongoFileUpload>(*std::move(stream), std::move(record), files_coll_,
                                           max_file_bytes_);
}

absl::StatusOr<model::FileInfo> MongoFilesDAO::FindOne(const Document& filter) const {
  ASSIGN_OR_RETURN(std::vector<model::FileInfo> found, FindAtMostOne(filter));
  // Turns an empty result into NotFound, while database and decoding errors have already been
  // returned above.
  if (found.empty()) {
    log::Debug("Document not found");
    return dao::ErrNotFound();
  }
  return std::move(found.front());
}

absl::StatusOr<OpenedBucket> MongoFilesDAO::OpenBucket() const {
  absl::StatusOr<OpenedBucket> bucket = bucket_.Open();
  if (!bucket.ok()) log::Error("Failed opening gridfs bucket", {{"error", bucket.status()}});
  return bucket;
}

absl::StatusOr<std::vector<model::FileInfo>> MongoFilesDAO::FindAtMostOne(
    const Document& filter) const {
  ASSIGN_OR_RETURN(OpenedBucket bucket, OpenBucket());
  ASSIGN_OR_RETURN(Cursor cursor, std::move(bucket).Find(filter, 1));
  // The document is a view, so it is decoded into a file info of its own while the cursor is still
  // in scope.
  ASSIGN_OR_RETURN(std::optional<DocumentView> document, cursor.Next());
  std::vector<model::FileInfo> found;
  if (!document.has_value()) return found;
  // A matching document that cannot be decoded is an error and is not reported as an empty result.
  ASSIGN_OR_RETURN(model::FileInfo file_info, DecodeFileInfo(*document));
  found.push_back(std::move(file_info));
  return found;
}

}  // namespace vornal::mongo
