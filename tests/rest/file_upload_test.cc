// POST "/v1/fileUpload" over the real user service, files store and MongoDB development server,
// with curl as the upload client; the files store's cap is 1 MiB here.

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/database.h"
#include "gtest/gtest.h"
#include "tests/fixtures/md5_collision.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

using UploadUser = testing::UserServiceFixture::NewUserResult;

constexpr std::uint64_t kUploadCap = 1 << 20;
// Parse failures and store failures both answer with this document, so the tests tell the causes
// apart by the log line.
constexpr char kUploadInternalErrorDocument[] =
    "{\"errors\":[{\"title\":\"Internal Error\",\"detail\":\"An internal error has occurred\","
    "\"status\":\"500\"}]}\n";

std::string TooLargeDocument(std::uint64_t cap) {
  return absl::StrCat(
      "{\"errors\":[{\"title\":\"Request Entity Too Large\",\"detail\":\"File exceeds the "
      "maximum size of ",
      cap, " bytes\",\"status\":\"413\"}]}\n");
}

// Contents that differ for every `seed`.
std::string UploadContents(std::size_t size, int seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // One step of the seed adds 40503, which is 4 times 8192 plus 7735, so after the shift by 13
    // bits each byte moves by 4 or 5. Tests share one store, and contents already used there would
    // answer 302 where a test expects 201, so a new upload needs a seed of its own.
    out[i] =
        static_cast<char>(((i + 1) * 2654435761u + static_cast<unsigned>(seed) * 40503u) >> 13);
  }
  return out;
}

// The fixture and the server live for the whole suite, so stored files pile up from test to test.
// Tests therefore compare counts with a figure taken beforehand and do not expect absolute ones.
// Only the files made for curl belong to a single test.
class FileUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::UserServiceFixture::Options options;
    options.max_file_bytes = kUploadCap;
    fixture_ = new testing::UserServiceFixture(options);
    // The server is built over the fixture, so it is created second and deleted first.
    server_ = new RestServer(*fixture_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete fixture_;
  }

  static testing::UserServiceFixture& users() { return *fixture_; }
  static RestServer& rest() { return *server_; }

  // A file of the test's own holding `contents`, removed with the test.
  std::string FileOf(const std::string& contents) {
    // The number of files made so far tells apart the paths of one test, which is why each path
    // must be added to the list before the next call.
    const std::string path = absl::StrCat(::testing::TempDir(), "/upload_",
                                          testing::RedisKeyPrefix(), "_", files_.size());
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl opens it.
    std::ofstream(path, std::ios::binary) << contents;
    files_.push_back(path);
    return path;
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT, so the files go even when a test stops early.
    for (const std::string& path : files_) std::remove(path.c_str());
  }

  // curl's POST of "/v1/fileUpload" as `user` with `args` (-F fields and the like).
  static Answer Upload(const UploadUser& user, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-H 'Authorization: Bearer " + user.key + "'"};
    all.insert(all.end(), args.begin(), args.end());
    return Curl(rest().Url("/v1/fileUpload"), all);
  }
  // A raw body as given, with `content_type`.
  Answer UploadBody(const UploadUser& user, const std::string& content_type,
                    const std::string& body) {
    // The body goes through a file and --data-binary because its bytes must arrive unchanged:
    // plain -d would strip the line breaks that a multipart body depends on.
    return Upload(
        user, {"-H 'Content-Type: " + content_type + "'", "--data-binary @'" + FileOf(body) + "'"});
  }

  static std::int64_t Count(const char* collection) {
    return users().db().GetCollection(collection).CountDocuments(mongo::Document()).value_or(-1);
  }
  // Both counts matter: an upload that was dropped before its commit could leave chunks without a
  // file entry, which the file count alone would not show.
  struct Stored {
    std::int64_t files;
    std::int64_t chunks;
    bool operator==(const Stored&) const = default;
  };
  static Stored StoredNow() { return {Count("fs.files"), Count("fs.chunks")}; }

  static std::string IdFromLocation(const Answer& answer) {
    const std::string location = answer.Header("location");
    const std::string prefix = "/v1/fileInfos/";
    // A missing header or another path gives an empty id, so callers that need a real one check
    // the status or the length first.
    return absl::StartsWith(location, prefix) ? location.substr(prefix.size()) : "";
  }
  static Answer GetInfo(const UploadUser& user, const std::string& id) {
    return rest().Call("GET", "/v1/fileInfos/" + id, "Bearer " + user.key);
  }

  static inline testing::UserServiceFixture* fixture_ = nullptr;
  static inline RestServer* server_ = nullptr;
  std::vector<std::string> files_;
};

TEST_F(FileUploadTest, NewContentsAreStoredOnceAndTheSameContentsRedirectToThem) {
  const UploadUser alice = users().NewUser("upalice");
  const UploadUser bob = users().NewUser("upbob");
  // Three chunks of the bucket and a part of a fourth.
  const std::string contents = UploadContents(800000, 1);

  const Stored before = StoredNow();
  // This request carries no Authorization header. The counts checked after the next upload rise by
  // one file only, which also shows that the refused one stored nothing.
  EXPECT_EQ(Curl(rest().Url("/v1/fileUpload"), {"-F 'file=@" + FileOf(contents) + "'"}).status,
            403);
  const Answer created = Upload(alice, {"-F 'file=@" + FileOf(contents) + ";filename=a.bin'"});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = IdFromLocation(created);
  ASSERT_EQ(id.size(), 20u) << created.Header("location");
  EXPECT_EQ(created.Header("content-type"), "application/json");
  EXPECT_EQ(created.body, absl::StrCat("{\"fileInfo\":{\"id\":\"", id,
                                       "\",\"filename\":\"a.bin\",\"size\":800000,"
                                       "\"createdAt\":\"0001-01-01T00:00:00Z\"}}\n"));
  // With GridFS chunks of 261120 bytes, three full ones hold 783360 of the 800000 bytes and the
  // other 16640 make the fourth.
  EXPECT_EQ(StoredNow(), (Stored{before.files + 1, before.chunks + 4}));
  const model::FileInfo stored = users().stores().files_dao->FindFileInfoByID(id).value();
  EXPECT_EQ(stored.uploaded_by_user_ids, model::List<std::string>({alice.id}));
  // Comparing inside EXPECT_TRUE keeps a failure from printing 800000 binary bytes twice.
  EXPECT_TRUE(users().stores().files_dao->FindContentsByID(id).value() == contents);
  EXPECT_TRUE(users().stores().files_dao->FindFileInfo("a.bin", contents).ok());
  // Bob has not uploaded these contents yet, so the file is hidden from him as if it did not
  // exist. His own upload below adds him to the uploaders, and the same request then answers 200.
  EXPECT_EQ(GetInfo(bob, id).status, 404);

  // The same contents under another name, by another user, over HTTP/2 and without waiting
  // for 100 Continue.
  const Answer again = Upload(bob, {"--http2-prior-knowledge", "-H 'Expect:'",
                                    "-F 'file=@" + FileOf(contents) + ";filename=b.bin'"});
  EXPECT_EQ(again.status, 302) << again.body;
  EXPECT_EQ(again.Header("location"), "/v1/fileInfos/" + id);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(StoredNow(), (Stored{before.files + 1, before.chunks + 4})) << "no copy left";
  const model::FileInfo kept = users().stores().files_dao->FindFileInfoByID(id).value();
  // The redirect leaves the stored entry's name alone: b.bin is dropped, and only the list of
  // uploaders grows, in the order of the uploads.
  EXPECT_EQ(kept.filename, "a.bin");
  EXPECT_EQ(kept.uploaded_by_user_ids, model::List<std::string>({alice.id, bob.id}));
  EXPECT_EQ(GetInfo(bob, id).status, 200);
}

// Equal MD5 digests only make a stored file a candidate for the redirect; the bytes decide.
// Without that second comparison the other block would be answered with the first file, and its
// contents would be lost.
TEST_F(FileUploadTest, AnMd5CollisionIsASecondFile) {
  const UploadUser user = users().NewUser("upcollide");
  const std::string one = testing::Md5CollisionBlock(false);
  const std::string two = testing::Md5CollisionBlock(true);
  // The two checks guard the test's own premise: the blocks must differ and yet share a digest, or
  // the uploads below would prove nothing.
  ASSERT_NE(one, two);
  ASSERT_EQ(model::FileInfo::ComputeHashForContents(one),
            model::FileInfo::ComputeHashForContents(two));
  const Answer first = Upload(user, {"-F 'file=@" + FileOf(one) + ";filename=one.bin'"});
  const Answer second = Upload(user, {"-F 'file=@" + FileOf(two) + ";filename=two.bin'"});
  ASSERT_EQ(first.status, 201) << first.body;
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_NE(IdFromLocation(first), IdFromLocation(second));
  EXPECT_TRUE(users().stores().files_dao->FindContentsByID(IdFromLocation(second)).value() == two);
}

TEST_F(FileUploadTest, FormsThatCarryTheFile) {
  const UploadUser user = users().NewUser("upforms");
  std::string empty_parts;
  // Each part is 9 bytes: the delimiter line, the blank line that ends an empty header, and the
  // line break before the next delimiter. All 10000 make 90000 bytes, well under the cap, so only
  // the number of parts is put to the test.
  for (int i = 0; i < 10000; ++i) empty_parts += "--b\r\n\r\n\r\n";
  struct Case {
    std::string name;
    // curl arguments, given the file's path and a second file's path.
    std::vector<std::string> args;
    std::string filename;
    // Tells which of the two contents must end up stored: false for the 300000 bytes of the first
    // file, true for the 1000 bytes of the other.
    bool second_contents = false;
  };
  const std::string first = UploadContents(300000, 2);
  const std::string other = UploadContents(1000, 3);
  const std::string first_path = FileOf(first);
  const std::string other_path = FileOf(other);
  // The order matters for the names. The second case stores the small contents as x.bin, and the
  // third sends the same bytes and is redirected to that entry.
  const std::vector<Case> cases = {
      {"a path as the name keeps its last part",
       {"-F 'file=@" + first_path + ";filename=../../etc/passwd'"},
       "passwd"},
      {"two file parts: the first one wins",
       {"-F 'file=@" + other_path + ";filename=x.bin'", "-F 'file=@" + first_path + "'"},
       "x.bin",
       true},
      {"fields around the file are dropped",
       {"-F 'note=hello'", "-F 'data=@" + first_path + "'",
        "-F 'file=@" + other_path + ";filename=../../x.bin'", "-F 'after=@" + first_path + "'"},
       "x.bin",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Upload(user, c.args);
    // The first of these stores the contents, the later ones find them stored.
    ASSERT_TRUE(answer.status == 201 || answer.status == 302) << answer.status << answer.body;
    const model::FileInfo stored =
        users().stores().files_dao->FindFileInfoByID(IdFromLocation(answer)).value();
    // On a 302 the entry keeps the name of the upload that created it, so the name in this request
    // can be checked only when the file is new.
    if (answer.status == 201) {
      EXPECT_EQ(stored.filename, c.filename);
    }
    // The sizes, 1000 and 300000, are enough to show which part was taken.
    EXPECT_EQ(stored.size, (c.second_contents ? other : first).size());
  }
  // The empty parts have neither a name nor a file, and the reader has to pass over all of them to
  // reach the one that counts.
  const Answer after_empty_parts = UploadBody(
      user, "multipart/form-data; boundary=b",
      empty_parts +
          "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"e.bin\"\r\n\r\n" +
          UploadContents(10, 4) + "\r\n--b--\r\n");
  EXPECT_EQ(after_empty_parts.status, 201) << after_empty_parts.body;
}

TEST_F(FileUploadTest, BodiesWithoutAFileAnswerTheInternalErrorAndStoreNothing) {
  const UploadUser user = users().NewUser("upbad");
  // At 300000 bytes the contents are longer than one chunk of 261120, so a body that breaks off at
  // its end has carried enough for a chunk that must not stay behind.
  const std::string contents = UploadContents(300000, 5);
  const std::string path = FileOf(contents);
  std::string empty_parts;
  for (int i = 0; i < 10000; ++i) empty_parts += "--b\r\n\r\n\r\n";
  // The head is well formed, so a body built from it without a closing delimiter can fail only for
  // its missing end.
  const std::string file_head =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string logged;
  };
  // In the last case curl's "<" sends the file's contents as an ordinary field without a file
  // name, where "@" would send a file part. The field is called "file" and is still refused.
  const std::vector<Case> cases = {
      {"a JSON body",
       {"-H 'Content-Type: application/json'", "--data-binary '{\"file\":\"x\"}'"},
       "Failed parsing multipart file upload"},
      {"not multipart",
       {"-H 'Content-Type: application/octet-stream'", "--data-binary @'" + path + "'"},
       "Failed parsing multipart file upload"},
      {"no boundary",
       {"-H 'Content-Type: multipart/form-data'", "--data-binary @'" + path + "'"},
       "Failed parsing multipart file upload"},
      {"a boundary that never ends",
       {"-H 'Content-Type: multipart/form-data; boundary=b'",
        "--data-binary @'" + FileOf(file_head + contents) + "'"},
       "Failed parsing multipart file upload"},
      {"a part header of 1 MiB",
       {"-H 'Content-Type: multipart/form-data; boundary=b'",
        "--data-binary @'" +
            FileOf("--b\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\nx\r\n--b--\r\n") + "'"},
       "Failed parsing multipart file upload"},
      {"10,000 empty parts and no file",
       {"-H 'Content-Type: multipart/form-data; boundary=b'",
        "--data-binary @'" + FileOf(empty_parts + "--b--\r\n") + "'"},
       "Failed parsing multipart file upload"},
      {"the file under another field",
       {"-F 'data=@" + path + "'"},
       "Failed parsing multipart file upload"},
      {"a file part without a file name",
       {"-F 'file=<" + path + "'"},
       "Failed parsing multipart file upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored before = StoredNow();
    // A fresh capture for each case keeps a line logged by an earlier case from satisfying the
    // check, as the expected message is the same in all of them.
    std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
    const Answer answer = Upload(user, c.args);
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, kUploadInternalErrorDocument);
    EXPECT_TRUE(log->Contains("level=error msg=\"" + c.logged + "\""))
        << ::testing::PrintToString(log->Lines());
    EXPECT_EQ(StoredNow(), before);
  }
  // Still serving.
  EXPECT_EQ(Upload(user, {"-F 'file=@" + path + "'"}).status, 201);
}

TEST_F(FileUploadTest, TheCapIsAnsweredWith413AndNothingStays) {
  const UploadUser user = users().NewUser("upcap");
  const Stored before = StoredNow();
  // The cap itself is still allowed. Boundaries and the part's header make the request longer than
  // 1048576 bytes, so the server cannot simply hold the declared length against the cap for the
  // file.
  const Answer at_cap =
      Upload(user, {"-F 'file=@" + FileOf(UploadContents(kUploadCap, 6)) + ";filename=cap.bin'"});
  EXPECT_EQ(at_cap.status, 201) << at_cap.body;
  EXPECT_TRUE(absl::StrContains(at_cap.body, "\"size\":1048576")) << at_cap.body;
  const Stored with_one = StoredNow();
  EXPECT_EQ(with_one.files, before.files + 1);

  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::string over = FileOf(UploadContents(kUploadCap + 1, 7));
  // This is 2097153 bytes, a whole MiB and one byte past the cap, so that the declared length
  // alone gives the excess away. With one byte over, it is the file's own bytes that have to be
  // counted.
  const std::string far_over = FileOf(UploadContents(kUploadCap + (1 << 20) + 1, 8));
  // The last case sends only 5 bytes as the file itself. It is refused for the dropped part in
  // front of it, which shows that the bound covers the whole body and not just the part that is
  // kept.
  const std::vector<Case> cases = {
      {"one byte over", {"-F 'file=@" + over + "'"}},
      {"one byte over, without 100 Continue, over HTTP/2",
       {"-H 'Expect:'", "--http2-prior-knowledge", "-F 'file=@" + over + "'"}},
      {"Content-Length over the cap and the form's overhead", {"-F 'file=@" + far_over + "'"}},
      {"Content-Length over, without 100 Continue",
       {"-H 'Expect:'", "-F 'file=@" + far_over + "'"}},
      // Without a declared length the body gets the same bound, so that dropped parts cannot
      // stream in without end.
      {"a chunked body whose dropped parts pass the form's overhead",
       {"-H 'Transfer-Encoding: chunked'", "-F 'data=@" + far_over + "'",
        "-F 'file=@" + FileOf("small") + "'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Upload(user, c.args);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(answer.Header("content-type"), "application/json");
    EXPECT_EQ(answer.body, TooLargeDocument(kUploadCap));
    // The comparison is with the state after the upload at the cap, since that file rightly stays
    // stored.
    EXPECT_EQ(StoredNow(), with_one);
  }
}

TEST_F(FileUploadTest, AClientThatStopsHalfWayLeavesNothing) {
  const UploadUser user = users().NewUser("uphalf");
  const Stored before = StoredNow();
  std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
  // curl gives up after a second at 200 KB/s: more than a chunk is sent, not the whole file.
  const Answer cut = Upload(user, {"--limit-rate 200K", "--max-time 1",
                                   "-F 'file=@" + FileOf(UploadContents(900000, 9)) + "'"});
  // Status 0 stands for no answer at all: curl has hung up before the server could send one.
  EXPECT_EQ(cut.status, 0) << cut.body;
  // One deadline serves both waits below, so together they take about 10 seconds at most.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  // curl returns as soon as it gives up, while the server notices the broken connection in its own
  // time, so the log has to be polled.
  while (!log->Contains("Failed reading file upload") && absl::Now() < deadline) {
    absl::SleepFor(absl::Milliseconds(20));
  }
  ASSERT_TRUE(log->Contains("Failed reading file upload"))
      << ::testing::PrintToString(log->Lines());
  // The handler logs the failure, then drops the upload, whose chunks go then.
  while (StoredNow() != before && absl::Now() < deadline) absl::SleepFor(absl::Milliseconds(20));
  // The loop above also ends at the deadline, so this check decides whether the chunks are really
  // gone.
  EXPECT_EQ(StoredNow(), before);
}

// Each case makes one call of the files store fail and expects the same 500 with the counts
// unchanged. The logged message shows whether storing or de-duping was the step that failed.
TEST_F(FileUploadTest, StoreFailuresOnTheWayLeaveNothing) {
  const UploadUser user = users().NewUser("upfail");
  const std::string stored_contents = UploadContents(2000, 10);
  // These contents must be in the store beforehand: the confirmation and the new uploader come
  // into play only when an upload matches a stored file.
  ASSERT_EQ(Upload(user, {"-F 'file=@" + FileOf(stored_contents) + "'"}).status, 201);
  testing::CountingFilesDAO& files = *users().counting().files;
  struct Case {
    std::string name;
    std::string method;
    // Which call of the method fails, counted from 1. The chunk write uses 2, so that one write
    // has gone through and there is something to clean up.
    int nth;
    std::string contents;
    std::string logged;
  };
  // The first three cases use seeds of their own, so their contents match nothing stored and take
  // the path of a new file. The last two send the stored contents again to reach the de-duping
  // calls.
  const std::vector<Case> cases = {
      {"a chunk write", "Upload.Write", 2, UploadContents(700000, 11), "Failed storing file"},
      {"the commit", "Upload.Commit", 1, UploadContents(700000, 12), "Failed storing file"},
      {"the digest lookup", "FindFileInfosByContentMD5", 1, UploadContents(700000, 13),
       "Failed de-duping file"},
      {"the confirmation", "Upload.IsSameContents", 1, stored_contents, "Failed de-duping file"},
      {"the new uploader", "AddUploader", 1, stored_contents, "Failed de-duping file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored before = StoredNow();
    // The failure is armed after the counts are taken and right before the upload, so that the
    // call it hits belongs to this request.
    files.FailCall(c.method, c.nth);
    std::unique_ptr<log::CapturedLog> log = users().CaptureLog();
    const Answer answer = Upload(user, {"-F 'file=@" + FileOf(c.contents) + "'"});
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, kUploadInternalErrorDocument);
    EXPECT_TRUE(log->Contains("level=error msg=\"" + c.logged + "\""))
        << ::testing::PrintToString(log->Lines());
    EXPECT_EQ(StoredNow(), before);
  }
}

}  // namespace
}  // namespace vornal::resttest
