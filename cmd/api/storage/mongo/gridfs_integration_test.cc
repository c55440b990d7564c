/*
 * Checks GridFS uploads, downloads, searches and deletions through a bucket of the fixture's
 * database. Contents() supplies bytes that can be computed again for comparison, while Count()
 * looks at the fs.chunks and fs.files collections directly, so leftovers that the bucket's own
 * calls would not report still show. Several counts use an empty filter and so cover a whole
 * collection, which requires those tests to start with both collections empty. Errors are provoked
 * in two ways: FailNext() makes chunk inserts fail, and one test deletes a chunk beneath a stored
 * file.
 */
#include <string>
#include <utility>
#include <vector>

#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/gridfs.h"
#include "cmd/api/storage/mongo/mongo_test_fixture.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

// The pattern repeats every 251 bytes, and 261,120 is not a multiple of 251 (the remainder is 80),
// so neighbouring whole chunks differ and a swapped or repeated chunk breaks the comparison.
std::string Contents(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919) % 251);
  return out;
}

class GridFSTest : public MongoTest {
 protected:
  std::int64_t Count(const char* collection, const Document& filter) {
    absl::StatusOr<std::int64_t> n = db_->GetCollection(collection).CountDocuments(filter);
    EXPECT_TRUE(n.ok()) << n.status();
    // A failed count gives -1, which no expected count equals, so the caller's comparison fails
    // too.
    return n.value_or(-1);
  }

  // Initialised while the fixture is constructed, so db_ must already be set by the base class's
  // constructor; SetUp() would be too late.
  GridFSBucket bucket_ = db_->GetBucket();
};

TEST_F(GridFSTest, RoundTripsAFileWithMetadata) {
  const std::string contents = Contents(1000001);
  const Document metadata{{"md5", "0123456789abcdef"}};
  absl::StatusOr<std::int64_t> written =
      bucket_.UploadFromBytes("f1", "image.bin", &metadata, contents);
  ASSERT_TRUE(written.ok()) << written.status();
  EXPECT_EQ(*written, 1000001);
  // 261,120-byte chunks: three whole ones and the rest.
  EXPECT_EQ(Count("fs.chunks", Document{{"files_id", "f1"}}), 4);

  // The dotted name reaches into the stored metadata, so a match also shows that the document
  // given at upload was kept under "metadata".
  absl::StatusOr<Cursor> found = bucket_.Find(Document{{"filename", "image.bin"},
                                                       {"length", std::int64_t{1000001}},
                                                       {"metadata.md5", "0123456789abcdef"}},
                                              1);
  ASSERT_TRUE(found.ok()) << found.status();
  absl::StatusOr<std::optional<DocumentView>> file = found->Next();
  ASSERT_TRUE(file.ok() && file->has_value()) << file.status();
  EXPECT_EQ((*file)->Find("_id")->AsString(), "f1");
  EXPECT_EQ((*file)->Find("chunkSize")->AsInt64(), GridFSBucket::kChunkSizeBytes);
  EXPECT_TRUE((*file)->Find("uploadDate")->AsDateTime().has_value());

  absl::StatusOr<std::string> downloaded = bucket_.DownloadToBytes("f1");
  ASSERT_TRUE(downloaded.ok()) << downloaded.status();
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of a million bytes.
  EXPECT_TRUE(*downloaded == contents);

  ASSERT_TRUE(bucket_.DeleteByID("f1").ok());
  EXPECT_EQ(Count("fs.chunks", Document()), 0);
  const absl::Status missing = bucket_.DownloadToBytes("f1").status();
  EXPECT_FALSE(missing.ok());
  // A missing file gives the driver's error under another code, so callers cannot recognise it by
  // kNotFound.
  EXPECT_NE(missing.code(), absl::StatusCode::kNotFound);
  EXPECT_FALSE(bucket_.DeleteByID("f1").ok());
}

TEST_F(GridFSTest, ADownloadIsReadInPiecesOfTheAskedSize) {
  const std::string contents = Contents(600000);
  ASSERT_TRUE(bucket_.UploadFromBytes("p1", "pieces.bin", nullptr, contents).ok());
  absl::StatusOr<OpenedBucket> opened = bucket_.Open();
  ASSERT_TRUE(opened.ok()) << opened.status();
  // The operation consumes the opened bucket: its client moves on to the download, and `opened`
  // must not be used for another operation.
  absl::StatusOr<DownloadStream> download = std::move(*opened).OpenDownloadStream("p1");
  ASSERT_TRUE(download.ok()) << download.status();
  std::string piece(250000, '\0');
  std::string joined;
  std::vector<std::size_t> sizes;
  while (true) {
    absl::StatusOr<std::size_t> n = download->Read(piece.data(), piece.size());
    ASSERT_TRUE(n.ok()) << n.status();
    if (*n == 0) break;
    sizes.push_back(*n);
    // Only the first *n bytes are new; after the last read, of 100,000 bytes, the rest of `piece`
    // still holds the previous one.
    joined.append(piece, 0, *n);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{250000, 250000, 100000}));
  EXPECT_TRUE(joined == contents);

  // A missing chunk fails the read that reaches it, after the pieces before it.
  ASSERT_TRUE(bucket_.UploadFromBytes("p2", "damaged.bin", nullptr, contents).ok());
  // The 600,000 bytes lie in chunks 0, 1 and 2, so removing number 1 leaves a gap after byte
  // 261,119.
  ASSERT_EQ(*db_->GetCollection("fs.chunks").DeleteOne(Document{{"files_id", "p2"}, {"n", 1}}), 1);
  absl::StatusOr<OpenedBucket> reopened = bucket_.Open();
  ASSERT_TRUE(reopened.ok());
  // The first download keeps its client until this assignment, while `reopened` already holds
  // another, so the test needs at least two clients from the pool.
  download = std::move(*reopened).OpenDownloadStream("p2");
  ASSERT_TRUE(download.ok());
  absl::StatusOr<std::size_t> first = download->Read(piece.data(), 200000);
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(*first, 200000u);
  // Bytes 200,000 to 261,119 are still in chunk 0, but 250,000 are asked for, so this read runs
  // into the gap.
  EXPECT_FALSE(download->Read(piece.data(), piece.size()).ok());
  EXPECT_FALSE(download->Read(piece.data(), piece.size()).ok()) << "the download has ended";
}

TEST_F(GridFSTest, FindHonoursTheLimit) {
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_TRUE(bucket_.UploadFromBytes(id, "same.txt", nullptr, "x").ok());
  }
  absl::StatusOr<Cursor> found = bucket_.Find(Document{{"filename", "same.txt"}}, 2);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->ReadAll()->size(), 2u);
  absl::StatusOr<std::string> empty_file = bucket_.DownloadToBytes("a");
  ASSERT_TRUE(empty_file.ok());
  EXPECT_EQ(*empty_file, "x");
}

TEST_F(GridFSTest, AnUnfinishedUploadLeavesNothingBehind) {
  {
    absl::StatusOr<UploadStream> upload = bucket_.OpenUploadStream("f2", "part.bin", nullptr);
    ASSERT_TRUE(upload.ok()) << upload.status();
    ASSERT_TRUE(upload->Write(Contents(600000)).ok());
    // Two chunks take 522,240 bytes; the other 77,760 wait in the stream's buffer and are not on
    // the server.
    EXPECT_EQ(Count("fs.chunks", Document{{"files_id", "f2"}}), 2);
    ASSERT_TRUE(upload->Abort().ok());
  }
  EXPECT_EQ(Count("fs.chunks", Document{{"files_id", "f2"}}), 0);
  EXPECT_EQ(Count("fs.files", Document()), 0);

  {
    // Dropped without Finish(): aborted as well.
    absl::StatusOr<UploadStream> upload = bucket_.OpenUploadStream("f3", "part.bin", nullptr);
    ASSERT_TRUE(upload.ok());
    ASSERT_TRUE(upload->Write(Contents(300000)).ok());
  }
  EXPECT_EQ(Count("fs.chunks", Document()), 0);
  EXPECT_EQ(Count("fs.files", Document()), 0);

  // A chunk write fails part-way: the upload ends with the error (the driver is not left to
  // retry in silence), and the chunks written before it are taken away again.
  absl::StatusOr<UploadStream> upload = bucket_.OpenUploadStream("f4", "big.bin", nullptr);
  ASSERT_TRUE(upload.ok());
  ASSERT_TRUE(upload->Write(Contents(600000)).ok());
  EXPECT_EQ(Count("fs.chunks", Document{{"files_id", "f4"}}), 2);
  FailNext(Document{{"command", "insert"}, {"collection", "fs.chunks"}});
  // With 77,760 bytes buffered, the next 183,360 fill a chunk, and its insert is the one that
  // fails.
  EXPECT_FALSE(upload->Write(Contents(600000)).ok());
  ASSERT_TRUE(upload->Abort().ok());
  EXPECT_EQ(Count("fs.chunks", Document()), 0);
  EXPECT_EQ(Count("fs.files", Document()), 0);

  // A failure that persists ends the upload at once.
  FailNext(Document{{"command", "insert"}, {"collection", "fs.chunks"}, {"skip", 1}, {"times", 3}});
  const absl::StatusOr<std::int64_t> failed =
      bucket_.UploadFromBytes("f5", "big.bin", nullptr, Contents(1000001));
  // Sets the insert failures back to zero times, so that none outlasts this upload.
  FailNext(Document{{"command", "insert"}, {"times", 0}});
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(Count("fs.chunks", Document()), 0);
  EXPECT_EQ(Count("fs.files", Document()), 0);
}

}  // namespace
}  // namespace vornal::mongo
