#include "cmd/api/storage/mongo/stores/files_store.h"

#include <prometheus/registry.h>

#include <functional>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "pkg/log/captured_log.h"
#include "pkg/util/sha256.h"
#include "tests/fixtures/md5_collision.h"

namespace vornal::mongo {
namespace {

using ::testing::IsEmpty;

std::string Contents(std::size_t size, int seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + seed) % 251);
  return out;
}

std::string_view View(const model::Md5Digest& digest) {
  return std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
}

util::List<std::uint8_t> Md5List(std::string_view contents) {
  const model::Md5Digest digest = model::FileInfo::ComputeHashForContents(contents);
  return util::List<std::uint8_t>(digest.begin(), digest.end());
}

class FilesStoreTest : public StoreTest {
 protected:
  model::FileInfo Create(const std::string& filename, const std::string& contents) {
    model::FileInfo file_info;
    file_info.filename = filename;
    const absl::Status status = store_->Create(file_info, contents);
    EXPECT_TRUE(status.ok()) << status;
    return file_info;
  }

  std::unique_ptr<MongoFilesDAO> store_ = NewFilesDAO(*db_);
};

TEST_F(FilesStoreTest, ContentsRoundTripInChunksWithTheirDigests) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t chunks;
    std::int64_t last_chunk_bytes;
  };
  const Case cases[] = {
      {"zero bytes", 0, 0, 0},
      {"one byte", 1, 1, 1},
      {"one whole chunk", 261120, 1, 261120},
      {"a chunk and a byte", 261121, 2, 1},
      {"a million and one bytes", 1000001, 4, 1000001 - 3 * 261120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string contents = Contents(c.size);
    const model::FileInfo file_info = Create(c.name, contents);
    EXPECT_EQ(file_info.id.size(), 20u);
    EXPECT_EQ(file_info.size, c.size);

    const Document file = Stored("fs.files", file_info.id);
    EXPECT_EQ(file.Find("length")->AsInt64(), static_cast<std::int64_t>(c.size));
    EXPECT_EQ(file.Find("chunkSize")->AsInt64(), 261120);
    EXPECT_EQ(file.Find("filename")->AsString(), c.name);
    EXPECT_EQ(file.view().FindPath("metadata.md5")->AsBinary(),
              View(model::FileInfo::ComputeHashForContents(contents)));
    EXPECT_EQ(file.view().FindPath("metadata.sha256")->AsBinary(),
              util::DigestBytes(*util::Sha256(contents)));
    EXPECT_EQ(Count("fs.chunks", Document{{"files_id", file_info.id}}), c.chunks);
    if (c.chunks > 0) {
      absl::StatusOr<std::optional<Document>> last =
          db_->GetCollection("fs.chunks")
              .FindOne(Document{{"files_id", file_info.id},
                                {"n", static_cast<std::int32_t>(c.chunks - 1)}});
      ASSERT_TRUE(last.ok() && last->has_value());
      EXPECT_EQ((*last)->Find("data")->AsBinary()->size(),
                static_cast<std::size_t>(c.last_chunk_bytes));
    }

    absl::StatusOr<std::string> read = store_->FindContentsByID(file_info.id);
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_TRUE(*read == contents);
    absl::StatusOr<model::FileInfo> found = store_->FindFileInfoByID(file_info.id);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_EQ(found->filename, c.name);
    EXPECT_EQ(found->size, c.size);
    EXPECT_EQ(absl::FromUnixMillis(found->created_at.UnixMillis()),
              file.Find("uploadDate")->AsDateTime());
  }
}

TEST_F(FilesStoreTest, TheSameContentsNeedLengthMd5AndSha256ToAgree) {
  const std::string contents = Contents(1000, 1);
  const model::FileInfo stored = Create("a.bin", contents);
  const model::Md5Digest md5 = model::FileInfo::ComputeHashForContents(contents);
  // Files documents whose MD5 equals the contents' but whose SHA-256 does not, or that carry
  // none (as a forged collision would look to the MD5 alone).
  const std::string zeros(32, '\0');
  Insert("fs.files",
         Document{{"_id", "forged"},
                  {"length", std::int64_t{1000}},
                  {"chunkSize", 261120},
                  {"uploadDate", absl::Now()},
                  {"filename", "x.bin"},
                  {"metadata", Document{{"md5", Binary{View(md5)}}, {"sha256", Binary{zeros}}}}});
  Insert("fs.files", Document{{"_id", "old"},
                              {"length", std::int64_t{1000}},
                              {"chunkSize", 261120},
                              {"uploadDate", absl::Now()},
                              {"filename", "y.bin"},
                              {"metadata", Document{{"md5", Binary{View(md5)}}}}});

  struct Case {
    const char* name;
    std::string filename;
    std::string contents;
    bool found;
  };
  std::string same_length = contents;
  same_length[500] ^= 1;
  const Case cases[] = {
      {"same name and contents", "a.bin", contents, true},
      {"other contents of the same length", "a.bin", same_length, false},
      {"shorter contents", "a.bin", contents.substr(1), false},
      {"same contents under another name", "b.bin", contents, false},
      {"name in another letter case", "A.bin", contents, false},
      {"MD5 agrees, SHA-256 does not", "x.bin", contents, false},
      {"MD5 agrees, no SHA-256 stored", "y.bin", contents, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<model::FileInfo> found = store_->FindFileInfo(c.filename, c.contents);
    if (c.found) {
      ASSERT_TRUE(found.ok()) << found.status();
      EXPECT_EQ(found->id, stored.id);
    } else {
      EXPECT_THAT(found.status(), IsNotFound());
    }
  }
}

TEST_F(FilesStoreTest, LookupsByNameAndDigest) {
  const std::string contents = Contents(10, 2);
  const model::FileInfo stored = Create("lambda.lua", contents);

  absl::StatusOr<model::FileInfo> by_name = store_->FindFileInfoByFilename("lambda.lua");
  ASSERT_TRUE(by_name.ok());
  EXPECT_EQ(by_name->id, stored.id);
  EXPECT_THAT(store_->FindFileInfoByFilename("Lambda.lua").status(), IsNotFound());
  EXPECT_THAT(store_->FindFileInfoByID("nope").status(), IsNotFound());
  EXPECT_THAT(store_->FindContentsByID("nope").status(), IsNotFound());

  absl::StatusOr<std::vector<model::FileInfo>> by_md5 =
      store_->FindFileInfosByContentMD5(Md5List(contents));
  ASSERT_TRUE(by_md5.ok());
  ASSERT_EQ(by_md5->size(), 1u);
  EXPECT_EQ(by_md5->front().id, stored.id);
  Create("copy.lua", contents);
  by_md5 = store_->FindFileInfosByContentMD5(Md5List(contents));
  ASSERT_TRUE(by_md5.ok());
  EXPECT_EQ(by_md5->size(), 1u) << "at most one";

  absl::StatusOr<std::vector<model::FileInfo>> none =
      store_->FindFileInfosByContentMD5(Md5List("other"));
  ASSERT_TRUE(none.ok()) << none.status();
  EXPECT_THAT(*none, IsEmpty());

  absl::StatusOr<std::vector<model::FileInfo>> named =
      store_->FindFileInfosByFilenameAndContentMD5("copy.lua", Md5List(contents));
  ASSERT_TRUE(named.ok());
  ASSERT_EQ(named->size(), 1u);
  EXPECT_EQ(named->front().filename, "copy.lua");
  named = store_->FindFileInfosByFilenameAndContentMD5("copy.lua", Md5List("other"));
  ASSERT_TRUE(named.ok());
  EXPECT_THAT(*named, IsEmpty());
}

TEST_F(FilesStoreTest, AFilesDocumentThatDoesNotDecodeIsAnError) {
  // Written by another tool, with an identifier that is not text.
  const model::Md5Digest md5 = model::FileInfo::ComputeHashForContents("odd");
  Insert("fs.files", Document{{"_id", 7},
                              {"length", std::int64_t{3}},
                              {"filename", "odd.bin"},
                              {"metadata", Document{{"md5", Binary{View(md5)}}}}});
  const absl::Status single = store_->FindFileInfoByFilename("odd.bin").status();
  EXPECT_FALSE(single.ok());
  EXPECT_FALSE(dao::IsErrNotFound(single));
  EXPECT_FALSE(store_->FindFileInfosByContentMD5(Md5List("odd")).ok());
}

TEST_F(FilesStoreTest, ContentsOverTheCapAreRefusedBeforeAnythingIsWritten) {
  EXPECT_EQ(NewFilesDAO(*db_, ~std::uint64_t{0})->max_file_bytes(), 0xFFFFFFFFu);
  auto capped = NewFilesDAO(*db_, 10);
  model::FileInfo at_cap;
  at_cap.filename = "ten";
  ASSERT_TRUE(capped->Create(at_cap, Contents(10)).ok());

  model::FileInfo over;
  over.filename = "eleven";
  const absl::Status status = capped->Create(over, Contents(11));
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
  EXPECT_TRUE(over.id.empty());
  EXPECT_EQ(Count("fs.files"), 1);
  EXPECT_EQ(Count("fs.chunks"), 1);
}

TEST_F(FilesStoreTest, AFailedUploadLeavesNoFileBehind) {
  struct Case {
    const char* name;
    const char* collection;
    std::int32_t skip;
  };
  const Case cases[] = {
      {"the second chunk fails", "fs.chunks", 1},
      {"the files document fails at the close", "fs.files", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailNext(Document{{"command", "insert"},
                      {"collection", c.collection},
                      {"code", 2},
                      {"skip", c.skip},
                      {"times", 1}});
    model::FileInfo file_info;
    file_info.filename = "big.bin";
    const absl::Status status = store_->Create(file_info, Contents(600000));
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(dao::IsErrNotFound(status));
    EXPECT_EQ(Count("fs.files"), 0);
    EXPECT_EQ(Count("fs.chunks"), 0);
    EXPECT_THAT(store_->FindContentsByID(file_info.id).status(), IsNotFound());
    EXPECT_THAT(store_->FindFileInfo("big.bin", Contents(600000)).status(), IsNotFound());
  }
}

// Each failure is logged under the step that failed.
TEST_F(FilesStoreTest, FailuresAreLoggedUnderTheStepThatFailed) {
  const model::FileInfo stored = Create("kept.bin", Contents(300000));
  prometheus::Registry registry;
  absl::StatusOr<std::unique_ptr<Database>> one = ConnectMongoDatabase(
      *ParseMongoUrl(url_ + "?maxPoolSize=1&waitQueueTimeoutMS=100"), registry);
  ASSERT_TRUE(one.ok()) << one.status();
  const std::unique_ptr<MongoFilesDAO> starved = NewFilesDAO(**one);

  struct Case {
    const char* name;
    // Holds the only client of `one` while the call runs (no bucket can be opened).
    bool starve;
    // A failure rule for the development server ({} for none).
    Document rule;
    std::function<absl::Status(MongoFilesDAO&)> call;
    const char* logged;
  };
  const std::vector<const char*> other_texts = {
      "Failed opening gridfs bucket", "Failed opening upload stream",
      "Failed opening download stream", "Failed reading gridfs download stream"};
  const Case cases[] = {
      {"create without a bucket", true, Document(),
       [](MongoFilesDAO& store) {
         model::FileInfo file_info;
         file_info.filename = "new.bin";
         return store.Create(file_info, "x");
       },
       "Failed opening gridfs bucket"},
      {"single lookup without a bucket", true, Document(),
       [&](MongoFilesDAO& store) { return store.FindFileInfoByID(stored.id).status(); },
       "Failed opening gridfs bucket"},
      {"list lookup without a bucket", true, Document(),
       [](MongoFilesDAO& store) {
         return store.FindFileInfosByContentMD5(Md5List("kept")).status();
       },
       "Failed opening gridfs bucket"},
      {"contents without a bucket", true, Document(),
       [&](MongoFilesDAO& store) { return store.FindContentsByID(stored.id).status(); },
       "Failed opening download stream"},
      {"the download's lookup fails", false,
       Document{{"command", "find"}, {"collection", "fs.files"}, {"code", 2}, {"times", 1}},
       [&](MongoFilesDAO& store) { return store.FindContentsByID(stored.id).status(); },
       "Failed opening download stream"},
      {"a chunk cannot be read", false,
       Document{{"command", "find"}, {"collection", "fs.chunks"}, {"code", 2}, {"times", 1}},
       [&](MongoFilesDAO& store) { return store.FindContentsByID(stored.id).status(); },
       "Failed reading gridfs download stream"},
      {"pieces without a bucket", true, Document(),
       [&](MongoFilesDAO& store) {
         return store.ReadContentsByID(stored.id, 1000,
                                       [](std::string_view) { return absl::OkStatus(); });
       },
       "Failed opening download stream"},
      {"a chunk cannot be read for a piece", false,
       Document{{"command", "find"}, {"collection", "fs.chunks"}, {"code", 2}, {"times", 1}},
       [&](MongoFilesDAO& store) {
         return store.ReadContentsByID(stored.id, 1000,
                                       [](std::string_view) { return absl::OkStatus(); });
       },
       "Failed reading gridfs download stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.rule.empty()) FailNext(c.rule);
    log::CapturedLog captured;
    absl::Status status;
    if (c.starve) {
      absl::StatusOr<Cursor> holder = (*one)->GetCollection("holder").Find(Document());
      ASSERT_TRUE(holder.ok()) << holder.status();
      status = c.call(*starved);
    } else {
      status = c.call(*store_);
    }
    EXPECT_FALSE(status.ok());
    EXPECT_FALSE(dao::IsErrNotFound(status)) << status;
    EXPECT_TRUE(captured.Contains(std::string("level=error msg=\"") + c.logged + "\""))
        << ::testing::PrintToString(captured.Lines());
    for (const char* text : other_texts) {
      if (std::string_view(text) == c.logged) continue;
      EXPECT_FALSE(captured.Contains(text)) << text;
    }
  }
  EXPECT_EQ(*store_->FindContentsByID(stored.id), Contents(300000));
}

TEST_F(FilesStoreTest, ContentsAreReadPieceByPiece) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece_bytes;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {"empty", 0, 1000000, {}},
      {"one short piece", 10, 1000000, {10}},
      {"exactly one piece", 1000000, 1000000, {1000000}},
      {"pieces across chunk boundaries", 2500001, 1000000, {1000000, 1000000, 500001}},
      {"pieces smaller than a chunk", 600000, 250000, {250000, 250000, 100000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string contents = Contents(c.size, 3);
    const model::FileInfo file_info = Create(c.name, contents);
    std::vector<std::size_t> sizes;
    std::string joined;
    const absl::Status read =
        store_->ReadContentsByID(file_info.id, c.piece_bytes, [&](std::string_view piece) {
          sizes.push_back(piece.size());
          joined.append(piece);
          return absl::OkStatus();
        });
    ASSERT_TRUE(read.ok()) << read;
    EXPECT_EQ(sizes, c.pieces);
    EXPECT_TRUE(joined == contents);
  }

  int calls = 0;
  EXPECT_THAT(store_->ReadContentsByID("nope", 1000,
                                       [&](std::string_view) {
                                         ++calls;
                                         return absl::OkStatus();
                                       }),
              IsNotFound());
  EXPECT_EQ(calls, 0);

  // The sink's failure stops the reading and is answered as it is.
  const model::FileInfo big = Create("stop.bin", Contents(3000000));
  const absl::Status stopped = store_->ReadContentsByID(big.id, 1000000, [&](std::string_view) {
    ++calls;
    return calls == 2 ? absl::AbortedError("client gone") : absl::OkStatus();
  });
  EXPECT_EQ(stopped, absl::AbortedError("client gone"));
  EXPECT_EQ(calls, 2);

  // A store failure after pieces went out: a chunk in the middle is missing.
  const model::FileInfo damaged = Create("damaged.bin", Contents(3000000));
  ASSERT_EQ(*db_->GetCollection("fs.chunks")
                 .DeleteOne(Document{{"files_id", damaged.id}, {"n", std::int32_t{5}}}),
            1);
  log::CapturedLog captured;
  std::size_t handed = 0;
  const absl::Status failed =
      store_->ReadContentsByID(damaged.id, 300000, [&](std::string_view piece) {
        handed += piece.size();
        return absl::OkStatus();
      });
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(dao::IsErrNotFound(failed)) << failed;
  // Chunk 5 begins at byte 1,305,600: the four whole pieces before it were handed over.
  EXPECT_EQ(handed, 1200000u);
  EXPECT_TRUE(captured.Contains("level=error msg=\"Failed reading gridfs download stream\""));
}

TEST_F(FilesStoreTest, DeleteRemovesTheFileAndItsChunksForGood) {
  const model::FileInfo stored = Create("gone.bin", Contents(300000));
  ASSERT_TRUE(store_->DeleteByID(stored.id).ok());
  EXPECT_EQ(Count("fs.files"), 0);
  EXPECT_EQ(Count("fs.chunks"), 0);
  const absl::Status again = store_->DeleteByID(stored.id);
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(dao::IsErrNotFound(again)) << "the bucket's own error";
  EXPECT_THAT(store_->FindContentsByID(stored.id).status(), IsNotFound());
}

TEST_F(FilesStoreTest, UploadersAreStoredAsGivenAndAddedOnce) {
  model::FileInfo file_info;
  file_info.filename = "up.bin";
  file_info.uploaded_by_user_ids = {"u1"};
  ASSERT_TRUE(store_->Create(file_info, "contents").ok());
  const model::FileInfo bare = Create("bare.bin", "other contents");

  absl::StatusOr<model::FileInfo> found = store_->FindFileInfoByID(file_info.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(found->uploaded_by_user_ids, ::testing::ElementsAre("u1"));
  found = store_->FindFileInfoByID(bare.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_TRUE(found->uploaded_by_user_ids.empty());

  ASSERT_TRUE(store_->AddUploader(file_info.id, "u2").ok());
  ASSERT_TRUE(store_->AddUploader(file_info.id, "u1").ok()) << "already there";
  ASSERT_TRUE(store_->AddUploader(bare.id, "u3").ok());
  EXPECT_THAT(store_->FindFileInfoByID(file_info.id)->uploaded_by_user_ids,
              ::testing::ElementsAre("u1", "u2"));
  EXPECT_THAT(store_->FindFileInfoByID(bare.id)->uploaded_by_user_ids,
              ::testing::ElementsAre("u3"));
  // The digests beside them are kept: the same contents are still found.
  EXPECT_TRUE(store_->FindFileInfo("up.bin", "contents").ok());
  EXPECT_TRUE(IsContractNotFound(store_->AddUploader("nosuchfile0000000000", "u1")));
}

}  // namespace
}  // namespace vornal::mongo

namespace vornal::mongo {
namespace {

class FileUploadStoreTest : public FilesStoreTest {
 protected:
  std::unique_ptr<dao::FileUpload> Begin(const std::string& filename,
                                         std::vector<std::string> uploaders = {}) {
    model::FileInfo file_info;
    file_info.filename = filename;
    file_info.uploaded_by_user_ids = model::List<std::string>(std::move(uploaders));
    absl::StatusOr<std::unique_ptr<dao::FileUpload>> upload = store_->BeginUpload(file_info);
    EXPECT_TRUE(upload.ok()) << upload.status();
    return upload.ok() ? *std::move(upload) : nullptr;
  }
};

TEST_F(FileUploadStoreTest, AStreamedFileIsListedOnlyOnceCommitted) {
  const std::string contents = Contents(600001, 3);
  std::unique_ptr<dao::FileUpload> upload = Begin("streamed.bin", {"u1"});
  ASSERT_NE(upload, nullptr);
  for (std::size_t at = 0; at < contents.size(); at += 70001) {
    ASSERT_TRUE(upload->Write(std::string_view(contents).substr(at, 70001)).ok());
  }
  EXPECT_EQ(upload->size(), contents.size());
  EXPECT_EQ(upload->Md5(), model::FileInfo::ComputeHashForContents(contents));
  // Whole chunks went out as they filled; nothing lists the file yet.
  EXPECT_EQ(Count("fs.chunks"), 2);
  EXPECT_EQ(Count("fs.files"), 0);
  EXPECT_THAT(store_->FindFileInfosByContentMD5(Md5List(contents)).value(), IsEmpty());
  EXPECT_THAT(store_->FindFileInfoByFilename("streamed.bin").status(), IsNotFound());

  absl::StatusOr<model::FileInfo> committed = upload->Commit();
  ASSERT_TRUE(committed.ok()) << committed.status();
  EXPECT_EQ(committed->id.size(), 20u);
  EXPECT_EQ(committed->size, contents.size());
  EXPECT_EQ(Count("fs.chunks"), 3);
  // The bucket's indexes, as the driver makes them: chunks are read by file in order.
  EXPECT_TRUE(IndexNames("fs.chunks").count("files_id_1_n_1 unique"));
  EXPECT_TRUE(IndexNames("fs.files").count("filename_1_uploadDate_1"));
  // The same layout and digests as Create writes: the whole-contents lookups find it.
  const model::FileInfo found = store_->FindFileInfo("streamed.bin", contents).value();
  EXPECT_EQ(found.id, committed->id);
  EXPECT_EQ(found.uploaded_by_user_ids, model::List<std::string>({"u1"}));
  EXPECT_TRUE(store_->FindContentsByID(found.id).value() == contents);
  EXPECT_EQ(store_->FindFileInfosByContentMD5(Md5List(contents)).value().size(), 1u);
  EXPECT_FALSE(upload->Write("more").ok());

  // A later upload of the same contents recognises them; one byte more does not.
  std::unique_ptr<dao::FileUpload> same = Begin("other-name.bin");
  ASSERT_TRUE(same->Write(contents).ok());
  EXPECT_TRUE(same->IsSameContents(found).value());
  std::unique_ptr<dao::FileUpload> longer = Begin("longer.bin");
  ASSERT_TRUE(longer->Write(contents + "x").ok());
  EXPECT_FALSE(longer->IsSameContents(found).value());
}

TEST_F(FileUploadStoreTest, AnMd5CollisionIsNotTheSameContents) {
  std::unique_ptr<dao::FileUpload> first = Begin("one.bin");
  ASSERT_TRUE(first->Write(testing::Md5CollisionBlock(false)).ok());
  const model::FileInfo stored = first->Commit().value();
  std::unique_ptr<dao::FileUpload> second = Begin("two.bin");
  ASSERT_TRUE(second->Write(testing::Md5CollisionBlock(true)).ok());
  ASSERT_EQ(second->Md5(), first->Md5());
  EXPECT_FALSE(second->IsSameContents(stored).value());
  model::FileInfo gone = stored;
  gone.id = "nosuchfile0000000000";
  std::unique_ptr<dao::FileUpload> third = Begin("three.bin");
  ASSERT_TRUE(third->Write(testing::Md5CollisionBlock(false)).ok());
  EXPECT_TRUE(third->IsSameContents(stored).value());
  EXPECT_FALSE(third->IsSameContents(gone).value());
}

TEST_F(FileUploadStoreTest, TheCapStopsTheUploadBeforeTheByteBeyondIt) {
  auto capped = NewFilesDAO(*db_, 300000);
  model::FileInfo file_info;
  file_info.filename = "capped.bin";
  std::unique_ptr<dao::FileUpload> upload = capped->BeginUpload(file_info).value();
  ASSERT_TRUE(upload->Write(Contents(299999)).ok());
  const absl::Status over = upload->Write("ab");
  EXPECT_EQ(over, absl::ResourceExhaustedError("File exceeds the maximum size of 300000 bytes"));
  EXPECT_EQ(upload->size(), 299999u);
  ASSERT_TRUE(upload->Write("a").ok());
  EXPECT_EQ(upload->Commit().value().size, 300000u);
}

TEST_F(FileUploadStoreTest, AnUploadThatIsNotCommittedLeavesNothing) {
  FailNext(Document{{"command", "insert"}, {"collection", "fs.files"}, {"code", 2}, {"times", 1}});
  std::unique_ptr<dao::FileUpload> refused = Begin("refused.bin");
  ASSERT_TRUE(refused->Write(Contents(300000)).ok());
  EXPECT_FALSE(refused->Commit().ok());
  EXPECT_EQ(Count("fs.chunks"), 0);
  {
    std::unique_ptr<dao::FileUpload> aborted = Begin("aborted.bin");
    ASSERT_TRUE(aborted->Write(Contents(600000)).ok());
    EXPECT_EQ(Count("fs.chunks"), 2);
    EXPECT_TRUE(aborted->Abort().ok());
    EXPECT_EQ(Count("fs.chunks"), 0);
    std::unique_ptr<dao::FileUpload> dropped = Begin("dropped.bin");
    ASSERT_TRUE(dropped->Write(Contents(600000)).ok());
    EXPECT_EQ(Count("fs.chunks"), 2);
  }
  EXPECT_EQ(Count("fs.chunks"), 0);
  EXPECT_EQ(Count("fs.files"), 0);
}

}  // namespace
}  // namespace vornal::mongo
