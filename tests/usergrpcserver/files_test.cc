// Files over the user service: uploads as grpc++ client streams (and in process), downloads as
// server streams, file information, the size cap, content de-duplication and who may read a
// file.

#include <mongoc/mongoc.h>
#include <sys/wait.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/file_groups_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/file_group.h"
#include "cmd/api/storage/model/file_info.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/client_pool.h"
#include "cmd/api/storage/mongo/reply.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fixtures/md5_collision.h"
#include "tests/fixtures/servers.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// The fixture's cap: small enough to pass in a test, above every file the tests store.
constexpr std::uint64_t kCapBytes = 16 << 20;

// Gives the same bytes for the same size and seed. From seed 0 the first bytes are 0, 138 and 25,
// as 7919 % 251 is 138, and the pattern repeats after 251 bytes. Neither 1,000,000 nor 1 << 20 is
// a multiple of 251, so full pieces cut at those sizes differ from their neighbours, and a swapped
// or repeated piece shows. Different seeds below 251 give different contents, which keeps
// de-duplication from joining files that a test wants apart.
std::string Contents(std::size_t size, int seed = 0) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7919 + seed) % 251);
  return out;
}

// The information is filled from the response, which carries nothing useful when the call failed,
// so tests look at the status first.
struct Upload {
  ::grpc::Status status;
  user::v1::FileInfo info;
};

// An in-process upload: the messages to receive, then the end of the stream.
class InProcessUpload : public user::v1::User_CreateFileServer {
 public:
  InProcessUpload(grpc::CallContext ctx, std::vector<user::v1::CreateFileRequest> messages)
      : ctx_(std::move(ctx)), messages_(messages.begin(), messages.end()) {}
  // Hands out the messages in order, then answers end of stream on this and each later call. The
  // end travels as a status, so the receiver has to tell it from a real failure.
  absl::StatusOr<user::v1::CreateFileRequest> Recv() override {
    if (messages_.empty()) return grpc::EndOfStream();
    user::v1::CreateFileRequest next = std::move(messages_.front());
    messages_.pop_front();
    return next;
  }
  // Keeps a copy of the answer. As long as response() is empty the service has not answered the
  // upload, which is how a test sees that a refused call sent nothing.
  absl::Status SendAndClose(const user::v1::CreateFileResponse& response) override {
    response_ = response;
    return absl::OkStatus();
  }
  grpc::CallContext& Context() override { return ctx_; }
  // The stream interface requires these. Headers, trailers and untyped messages are accepted and
  // dropped, and RecvMsg reports the end, so Recv is the only source of messages.
  absl::Status SetHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  absl::Status SendHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  void SetTrailer(const grpc::Metadata&) override {}
  absl::Status SendMsg(const google::protobuf::Message&) override { return absl::OkStatus(); }
  absl::Status RecvMsg(google::protobuf::Message*) override { return grpc::EndOfStream(); }

  const std::optional<user::v1::CreateFileResponse>& response() const { return response_; }

 private:
  grpc::CallContext ctx_;
  std::deque<user::v1::CreateFileRequest> messages_;
  std::optional<user::v1::CreateFileResponse> response_;
};

// An in-process download, as the REST endpoint writes one: the chunks sent; the send numbered
// `fail_at` (1-based) fails.
class InProcessDownload : public user::v1::User_FindFileServer {
 public:
  // The default of 0 means that no send fails, because the counter is raised before it is compared
  // and so starts at 1.
  explicit InProcessDownload(grpc::CallContext ctx, int fail_at = 0)
      : ctx_(std::move(ctx)), fail_at_(fail_at) {}
  absl::Status Send(const user::v1::FindFileResponse& response) override {
    // With fail_at 2 the first chunk is kept, and the second send fails without being recorded. A
    // third send would succeed and be recorded, so a service that carried on after the failure
    // would be caught by the number of chunks.
    if (++sends_ == fail_at_) return absl::AbortedError("peer went away");
    chunks.push_back(response.chunk());
    return absl::OkStatus();
  }
  grpc::CallContext& Context() override { return ctx_; }
  absl::Status SetHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  absl::Status SendHeader(const grpc::Metadata&) override { return absl::OkStatus(); }
  void SetTrailer(const grpc::Metadata&) override {}
  absl::Status SendMsg(const google::protobuf::Message&) override { return absl::OkStatus(); }
  absl::Status RecvMsg(google::protobuf::Message*) override { return grpc::EndOfStream(); }

  std::vector<std::string> chunks;

 private:
  grpc::CallContext ctx_;
  int fail_at_;
  int sends_ = 0;
};

// Files reach the service by two routes: through the grpc++ stub, where an API key names the
// caller, and in process through the stream classes above, where the test supplies the call
// context. PutFile goes past both and writes to the store.
class FilesTest : public ::testing::Test {
 protected:
  FilesTest() : f_(Options()) {}

  // Static because it is called while f_ is being initialised, so it must not depend on any member
  // of the object.
  static testing::UserServiceFixture::Options Options() {
    testing::UserServiceFixture::Options options;
    options.max_file_bytes = kCapBytes;
    return options;
  }

  // Uploads `contents` over grpc++ in chunks of `chunk_bytes`, the file information in the
  // last message only, or in every one.
  Upload UploadAs(const std::string& key, const std::string& filename, const std::string& contents,
                  std::size_t chunk_bytes = 1 << 20, bool info_in_every = false,
                  std::uint32_t declared_size = 0, const std::string& declared_id = "") {
    // The declared size and id are sent as given, even when they are false, so that a test can
    // check what the server does with a client's claims.
    std::unique_ptr<::grpc::ClientContext> ctx = f_.ClientContextFor(key);
    user::v1::CreateFileResponse response;
    std::unique_ptr<::grpc::ClientWriter<user::v1::CreateFileRequest>> writer =
        f_.stub().CreateFile(ctx.get(), &response);
    std::size_t offset = 0;
    // The body runs at least once, so empty contents still send one message with file information.
    // A plain while loop would send none, and the server refuses an upload without messages. For
    // 5000 bytes in chunks of 1000 there are five messages.
    do {
      const std::size_t n = std::min(chunk_bytes, contents.size() - offset);
      user::v1::CreateFileRequest message;
      message.set_chunk(contents.substr(offset, n));
      offset += n;
      // The offset has already moved past this chunk, so equality with the size marks the last
      // message.
      if (info_in_every || offset == contents.size()) {
        message.mutable_file_info()->set_filename(filename);
        message.mutable_file_info()->set_size(declared_size);
        message.mutable_file_info()->set_id(declared_id);
      }
      // Write returns false once the stream is broken, for instance because the server has already
      // refused the upload. The reason is not available here; it comes from Finish.
      if (!writer->Write(message)) break;
    } while (offset < contents.size());
    // Tells the server that no more messages follow. Without it the server would go on waiting for
    // one, and Finish would wait for the server.
    writer->WritesDone();
    Upload upload;
    upload.status = writer->Finish();
    upload.info = response.file_info();
    return upload;
  }

  struct Download {
    ::grpc::Status status;
    std::vector<std::string> chunks;
  };
  Download DownloadAs(const std::string& key, const std::string& id) {
    std::unique_ptr<::grpc::ClientContext> ctx = f_.ClientContextFor(key);
    user::v1::FindFileRequest request;
    request.set_id(id);
    std::unique_ptr<::grpc::ClientReader<user::v1::FindFileResponse>> reader =
        f_.stub().FindFile(ctx.get(), request);
    Download download;
    user::v1::FindFileResponse message;
    while (reader->Read(&message)) download.chunks.push_back(message.chunk());
    // Read returns false both at the normal end and on a failure; only Finish tells which. Chunks
    // that arrived before a failure stay in the result, so tests can check how far the download
    // got.
    download.status = reader->Finish();
    return download;
  }

  ::grpc::Status InfoAs(const std::string& key, const std::string& id,
                        user::v1::FindFileInfoResponse* response) {
    user::v1::FindFileInfoRequest request;
    request.set_id(id);
    return f_.stub().FindFileInfo(f_.ClientContextFor(key).get(), request, response);
  }

  // Stores a file without a request, so the uploaders can be chosen freely. Create fills in the id
  // on the object passed to it, and the returned copy carries that id to the tests.
  model::FileInfo PutFile(const std::string& filename, const std::string& contents,
                          const std::vector<std::string>& uploaders) {
    model::FileInfo file;
    file.filename = filename;
    file.uploaded_by_user_ids.assign(uploaders.begin(), uploaders.end());
    const absl::Status status = f_.stores().files_dao->Create(file, contents);
    EXPECT_TRUE(status.ok()) << status;
    return file;
  }

  // GridFS keeps one document per file in fs.files and the contents, cut into pieces, in
  // fs.chunks. Counting both shows contents left behind without a file, which the file count alone
  // would miss.
  std::int64_t StoredFiles() { return Count("fs.files"); }
  // Chunks of contents, whether or not a file lists them.
  std::int64_t StoredChunks() { return Count("fs.chunks"); }
  // The empty filter matches each document of the collection. A failed count gives -1, which no
  // expected number equals.
  std::int64_t Count(const std::string& collection) {
    absl::StatusOr<std::int64_t> n =
        f_.db().GetCollection(collection).CountDocuments(mongo::Document{});
    EXPECT_TRUE(n.ok()) << n.status();
    return n.value_or(-1);
  }

  // The development server's fault injection, on the admin database.
  void FailNext(const mongo::Document& rule) {
    absl::StatusOr<mongo::ScopedClient> client = f_.db().pool().Acquire();
    // A failing ASSERT leaves only this helper, not the test that called it; the test is marked as
    // failed but runs on without the planted fault.
    ASSERT_TRUE(client.ok()) << client.status();
    const mongo::Document command{{"devFailNext", rule}};
    mongo::Reply reply;
    bson_error_t error;
    ASSERT_TRUE(mongoc_client_command_simple(client->get(), "admin", command.get(), nullptr,
                                             reply.get(), &error))
        << error.message;
  }

  testing::UserServiceFixture f_;
};

TEST_F(FilesTest, NewContentsAreStoredUnderANewIdentifierWithTheBytesReceivedAsSize) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  const std::string contents = Contents(2500000);
  // The 2,500,000 bytes travel as three messages of 1,048,576, 1,048,576 and 402,848 bytes. The
  // declared size 7 and the id "planted-id" are both false and must have no effect: the size is
  // counted from the bytes received, and the server makes its own identifier of 20 characters.
  const Upload upload = UploadAs(alice.key, "a.bin", contents, 1 << 20, false, 7, "planted-id");
  ASSERT_TRUE(upload.status.ok()) << upload.status.error_message();
  EXPECT_EQ(upload.info.id().size(), 20u);
  EXPECT_NE(upload.info.id(), "planted-id");
  EXPECT_EQ(upload.info.filename(), "a.bin");
  EXPECT_EQ(upload.info.size(), 2500000u);
  absl::StatusOr<std::string> stored = f_.stores().files_dao->FindContentsByID(upload.info.id());
  ASSERT_TRUE(stored.ok()) << stored.status();
  // Compared inside EXPECT_TRUE so that a mismatch does not print both strings of 2.5 million
  // bytes.
  EXPECT_TRUE(*stored == contents);
  absl::StatusOr<model::FileInfo> info = f_.stores().files_dao->FindFileInfoByID(upload.info.id());
  ASSERT_TRUE(info.ok());
  EXPECT_THAT(info->uploaded_by_user_ids, ElementsAre(alice.id));
}

TEST_F(FilesTest, SameContentsUnderAnotherNameAnswerTheStoredFileAndAddTheUploader) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  const testing::UserServiceFixture::NewUserResult bob = f_.NewUser("bob");
  const std::string contents = Contents(300000, 3);
  const Upload first = UploadAs(alice.key, "first.bin", contents);
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  // The same bytes arrive in 300 messages instead of one, under another name and with a false size
  // and id. None of that matters for recognising them: bob gets the id and the name of alice's
  // file.
  const Upload second = UploadAs(bob.key, "second.bin", contents, 1000, false, 1, "other");
  ASSERT_TRUE(second.status.ok()) << second.status.error_message();
  EXPECT_EQ(second.info.id(), first.info.id());
  EXPECT_EQ(second.info.filename(), "first.bin");
  EXPECT_EQ(second.info.size(), 300000u);
  // One file for two uploads. The 300,000 bytes take two chunks, GridFS's default chunk being
  // 261,120 bytes, so a second copy left behind would make four.
  EXPECT_EQ(StoredFiles(), 1);
  // The second copy went to the store as it came, and was taken away again.
  EXPECT_EQ(StoredChunks(), 2);
  absl::StatusOr<model::FileInfo> info = f_.stores().files_dao->FindFileInfoByID(first.info.id());
  ASSERT_TRUE(info.ok());
  EXPECT_THAT(info->uploaded_by_user_ids, UnorderedElementsAre(alice.id, bob.id));
  // So the second uploader reads what it uploaded.
  const Download download = DownloadAs(bob.key, first.info.id());
  ASSERT_TRUE(download.status.ok()) << download.status.error_message();
  EXPECT_EQ(absl::StrJoin(download.chunks, ""), contents);
}

TEST_F(FilesTest, FileInformationInEveryMessageOrTheLastAndEmptyUploads) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  struct Case {
    std::string name;
    std::string contents;
    bool info_in_every;
  };
  // Seeds 11 and 12 make the two contents of equal size differ. With the same bytes, the second
  // upload would be answered with the first one's file and name. The third case sends a single
  // message with an empty chunk and is stored as a file of size 0.
  const Case cases[] = {
      {"in every message", Contents(5000, 11), true},
      {"in the last only", Contents(5000, 12), false},
      {"no chunk bytes", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Upload upload = UploadAs(alice.key, c.name + ".bin", c.contents, 1000, c.info_in_every);
    ASSERT_TRUE(upload.status.ok()) << upload.status.error_message();
    EXPECT_EQ(upload.info.filename(), c.name + ".bin");
    EXPECT_EQ(upload.info.size(), c.contents.size());
    absl::StatusOr<model::FileInfo> info =
        f_.stores().files_dao->FindFileInfoByID(upload.info.id());
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->filename, c.name + ".bin");
  }
}

// The two blocks have the same MD5 but different bytes. If an equal hash alone counted as equal
// contents, the second upload would be answered with the first file, and its own bytes would be
// lost.
TEST_F(FilesTest, AnMd5CollisionIsStoredAsASecondFile) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  const std::string one = testing::Md5CollisionBlock(false);
  const std::string two = testing::Md5CollisionBlock(true);
  // These checks guard the fixture data. Should the blocks stop colliding, the rest would still
  // pass as two ordinary files and prove nothing.
  ASSERT_NE(one, two);
  ASSERT_EQ(model::FileInfo::ComputeHashForContents(one),
            model::FileInfo::ComputeHashForContents(two));
  const Upload first = UploadAs(alice.key, "one.bin", one);
  const Upload second = UploadAs(alice.key, "two.bin", two);
  ASSERT_TRUE(first.status.ok() && second.status.ok()) << second.status.error_message();
  EXPECT_NE(first.info.id(), second.info.id());
  EXPECT_EQ(second.info.filename(), "two.bin");
  EXPECT_EQ(StoredFiles(), 2);
  // Reads the second file back to make sure that its id leads to its own bytes and not to those of
  // its twin.
  const Download download = DownloadAs(alice.key, second.info.id());
  ASSERT_EQ(download.chunks.size(), 1u);
  EXPECT_EQ(download.chunks[0], two);
}

TEST_F(FilesTest, RefusedUploadsStoreNothingAndTheServerKeepsServing) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  // One byte over the cap: sixteen full messages reach exactly 16 MiB, and the seventeenth, of a
  // single byte, goes over. The declared size is 0, so the refusal has to come from counting what
  // arrives.
  const Upload over = UploadAs(alice.key, "big.bin", Contents(kCapBytes + 1), 1 << 20);
  EXPECT_EQ(over.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(over.status.error_message(),
            absl::StrCat("File exceeds the maximum size of ", kCapBytes, " bytes"));

  // A message over the transport's 4 MiB receive limit.
  const Upload huge = UploadAs(alice.key, "huge.bin", Contents(5 << 20), 5 << 20);
  // At 5 MiB the file is well below the cap, so this refusal is the transport's. Only the code is
  // checked, because the message text belongs to the grpc library.
  EXPECT_EQ(huge.status.error_code(), ::grpc::StatusCode::RESOURCE_EXHAUSTED);

  // A client that cancels half-way.
  {
    // Sends a message that would be a complete upload if the stream were closed after it, so the
    // cancellation alone keeps it from being stored.
    std::unique_ptr<::grpc::ClientContext> ctx = f_.ClientContextFor(alice.key);
    user::v1::CreateFileResponse response;
    auto writer = f_.stub().CreateFile(ctx.get(), &response);
    user::v1::CreateFileRequest message;
    message.set_chunk(Contents(1000));
    message.mutable_file_info()->set_filename("cancelled.bin");
    ASSERT_TRUE(writer->Write(message));
    // The client gets CANCELLED without waiting for the handler on the server, which may still be
    // working. That is why the chunk count at the end of this test is polled instead of being read
    // once.
    ctx->TryCancel();
    EXPECT_EQ(writer->Finish().error_code(), ::grpc::StatusCode::CANCELLED);
  }

  // Streams that leave no file information to take.
  struct Case {
    std::string name;
    std::vector<user::v1::CreateFileRequest> messages;
  };
  // In the second case the file information comes with the first message only. It must come with
  // the last one, so information seen earlier does not rescue the upload.
  user::v1::CreateFileRequest with_info;
  with_info.set_chunk("abc");
  with_info.mutable_file_info()->set_filename("x.bin");
  user::v1::CreateFileRequest without_info;
  without_info.set_chunk("def");
  const Case cases[] = {
      {"no message", {}},
      {"last message without file information", {with_info, without_info}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<::grpc::ClientContext> ctx = f_.ClientContextFor(alice.key);
    user::v1::CreateFileResponse response;
    auto writer = f_.stub().CreateFile(ctx.get(), &response);
    for (const user::v1::CreateFileRequest& m : c.messages) ASSERT_TRUE(writer->Write(m));
    // In the case without messages this is the first thing the server hears: a stream that ends at
    // once.
    writer->WritesDone();
    const ::grpc::Status status = writer->Finish();
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(),
              "The last message of an upload must carry its file information");
  }

  // The upload after the refusals shows that the server still works. It is also the only file
  // stored by then, so any other count means that a refused upload left something.
  const Upload after = UploadAs(alice.key, "after.bin", Contents(100, 5));
  ASSERT_TRUE(after.status.ok()) << after.status.error_message();
  EXPECT_EQ(StoredFiles(), 1);
  // What the refused uploads wrote before their refusal went with them; the call that the
  // client cancelled ends on its own a little later.
  const absl::Time until = absl::Now() + absl::Seconds(5);
  while (StoredChunks() != 1 && absl::Now() < until) absl::SleepFor(absl::Milliseconds(20));
  // Checked once more because the loop also ends when its five seconds are over. The one chunk
  // allowed belongs to the 100 bytes of after.bin.
  EXPECT_EQ(StoredChunks(), 1);
}

TEST_F(FilesTest, StoreFailuresAnswerUnknownWithTheStoresText) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  // Only the insert of the file document fails, while chunks go to another collection and can be
  // written all the same. The counts below must both be 0, so chunks without a file document have
  // to be cleared away.
  FailNext(mongo::Document{{"command", "insert"},
                           {"collection", "fs.files"},
                           {"errmsg", "planted files insert failure"}});
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const Upload upload = UploadAs(alice.key, "a.bin", Contents(1000, 9));
  EXPECT_EQ(upload.status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(upload.status.error_message(), HasSubstr("planted files insert failure"));
  EXPECT_TRUE(log->Contains("msg=\"Failed storing file\""));
  EXPECT_EQ(StoredFiles(), 0);
  EXPECT_EQ(StoredChunks(), 0);

  // Now the lookup for files with the same MD5 fails. The store's own code, here unavailable, is
  // not passed on: the client sees UNKNOWN with the store's text, and the log line names the step
  // that failed.
  f_.counting().files->FailCall("FindFileInfosByContentMD5", 1,
                                absl::UnavailableError("planted lookup failure"));
  const Upload dedup = UploadAs(alice.key, "a.bin", Contents(1000, 9));
  EXPECT_EQ(dedup.status.error_code(), ::grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(dedup.status.error_message(), "planted lookup failure");
  EXPECT_TRUE(log->Contains("msg=\"Failed de-duping file\""));
}

TEST_F(FilesTest, WithoutIdentityNothingIsReadOrStored) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  const model::FileInfo file = PutFile("a.bin", "abc", {alice.id});
  // The setup above used the stores itself. Counting starts afresh here so that the total further
  // down belongs to the three refused calls alone.
  f_.counting().ResetCounts();
  user::v1::CreateFileRequest message;
  message.set_chunk("contents");
  message.mutable_file_info()->set_filename("a.bin");
  // The message is complete and would be accepted from a known caller, as the end of this test
  // shows, so the missing identity is the only reason for the refusal.
  InProcessUpload upload(f_.NoIdentity(), {message});
  absl::Status status = f_.service().CreateFile(upload);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnauthenticated);
  EXPECT_EQ(status.message(), "Authentication required");
  EXPECT_FALSE(upload.response().has_value());

  user::v1::FindFileRequest find;
  find.set_id(file.id);
  InProcessDownload download(f_.NoIdentity());
  status = f_.service().FindFile(find, download);
  EXPECT_EQ(status.code(), absl::StatusCode::kUnauthenticated);
  EXPECT_EQ(status.message(), "Authentication required");
  grpc::CallContext none = f_.NoIdentity();
  user::v1::FindFileInfoRequest info;
  info.set_id(file.id);
  status = f_.service().FindFileInfo(none, info).status();
  EXPECT_EQ(status.message(), "Authentication required");
  // The refusal comes before any call to the stores. StoredFiles asks the database directly, and
  // the one file it finds is the one PutFile wrote.
  EXPECT_EQ(f_.counting().Total(), 0);
  EXPECT_EQ(StoredFiles(), 1);

  // The same upload with a caller, in process.
  InProcessUpload with_caller(f_.CallAs(alice.id), {message});
  ASSERT_TRUE(f_.service().CreateFile(with_caller).ok());
  ASSERT_TRUE(with_caller.response().has_value());
  // The eight bytes of "contents"; the message declared no size.
  EXPECT_EQ(with_caller.response()->file_info().size(), 8u);
}

TEST_F(FilesTest, DownloadsComeInChunksOfAMillionBytes) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  struct Case {
    std::string name;
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // Chunks are cut at 1,000,000 bytes, not at 1 << 20, and the last one holds the rest. An exact
  // multiple is not followed by an empty chunk, and an empty file sends no chunk at all but still
  // ends with an ok status.
  const Case cases[] = {
      {"two and a half million", 2500000, {1000000, 1000000, 500000}},
      {"exactly a million", 1000000, {1000000}},
      {"empty", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string contents = Contents(c.size, static_cast<int>(c.size % 97));
    const model::FileInfo file = PutFile(c.name, contents, {alice.id});
    const Download download = DownloadAs(alice.key, file.id);
    ASSERT_TRUE(download.status.ok()) << download.status.error_message();
    std::vector<std::size_t> sizes;
    for (const std::string& chunk : download.chunks) sizes.push_back(chunk.size());
    EXPECT_EQ(sizes, c.chunks);
    EXPECT_TRUE(absl::StrJoin(download.chunks, "") == contents);
    user::v1::FindFileInfoResponse info;
    ASSERT_TRUE(InfoAs(alice.key, file.id, &info).ok());
    EXPECT_EQ(info.file_info().id(), file.id);
    EXPECT_EQ(info.file_info().filename(), c.name);
    EXPECT_EQ(info.file_info().size(), c.size);
  }

  // A send that fails ends the call with that failure; no further chunk goes out.
  const model::FileInfo file = PutFile("three.bin", Contents(2500000), {alice.id});
  user::v1::FindFileRequest find;
  find.set_id(file.id);
  // Of the three chunks due, the second send fails. The service must hand back that same status,
  // kAborted, unlike store failures during a download, which are answered as INTERNAL.
  InProcessDownload download(f_.CallAs(alice.id), 2);
  // Reset after PutFile, so that only the reads made by the download are counted.
  f_.counting().ResetCounts();
  const absl::Status status = f_.service().FindFile(find, download);
  EXPECT_EQ(status.code(), absl::StatusCode::kAborted);
  EXPECT_EQ(download.chunks.size(), 1u);
  // Each piece is read only after the previous chunk went out: the failed send stopped the
  // reading at the second piece.
  EXPECT_EQ(f_.counting().files->Count("ReadContentsPiece"), 2);
}

TEST_F(FilesTest, AStoreFailureAfterChunksEndsTheDownloadWithInternal) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  const std::string contents = Contents(2500000);
  const model::FileInfo file = PutFile("cut.bin", contents, {alice.id});
  f_.counting().ResetCounts();
  // The second piece is the first read to fail after a chunk has gone out. By then the client
  // already holds data, so the failure can only be told through the final status.
  f_.counting().files->FailCall("ReadContentsPiece", 2, absl::UnavailableError("planted"));
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const Download download = DownloadAs(alice.key, file.id);
  EXPECT_EQ(download.status.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(download.status.error_message(), "planted");
  // Asserted because the next line reads the chunk. The client keeps the first million bytes and
  // learns from the status that they are not the whole file.
  ASSERT_EQ(download.chunks.size(), 1u);
  EXPECT_TRUE(download.chunks[0] == contents.substr(0, 1000000));
  EXPECT_TRUE(log->Contains("level=error msg=\"Failed finding file\""));
  // Reading and sending fail with different log lines; this one must not appear, since the peer
  // was there and the store was at fault.
  EXPECT_FALSE(log->Contains("Failed sending file chunk"));
}

// All three cases get the same code and text, so the answer does not tell a caller whether an
// identifier belongs to somebody else's file.
TEST_F(FilesTest, UnknownEmptyAndOthersFilesAreAnsweredAlikeAsMissing) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  const testing::UserServiceFixture::NewUserResult mallory = f_.NewUser("mallory");
  const model::FileInfo file = PutFile("secret.bin", "secret", {alice.id});
  struct Case {
    std::string name;
    std::string key;
    std::string id;
  };
  // The unknown id has 20 characters, the length of the ids that the server makes, so its refusal
  // does not rest on an unusual length.
  const Case cases[] = {
      {"unknown id", alice.key, "unknown-identifier00"},
      {"empty id", alice.key, ""},
      {"another user's file", mallory.key, file.id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.counting().ResetCounts();
    const Download download = DownloadAs(c.key, c.id);
    EXPECT_EQ(download.status.error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(download.status.error_message(), "not found");
    EXPECT_TRUE(download.chunks.empty());
    user::v1::FindFileInfoResponse info;
    const ::grpc::Status status = InfoAs(c.key, c.id, &info);
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(status.error_message(), "not found");
    // Access is decided before contents are read, whether as a whole or in pieces. A check made
    // only after loading the file would give the same answers but fail here.
    EXPECT_EQ(f_.counting().files->Count("ReadContentsByID"), 0);
    EXPECT_EQ(f_.counting().files->Count("ReadContentsPiece"), 0);
  }
}

// Each user is tied to the file by one relation only, so each case tests one way of gaining
// access, or one that must not grant it.
TEST_F(FilesTest, RecordsTheCallerMayReadGrantReadingTheFilesTheyName) {
  const testing::UserServiceFixture::NewUserResult uploader = f_.NewUser("uploader");
  const testing::UserServiceFixture::NewUserResult grouper = f_.NewUser("grouper");
  const testing::UserServiceFixture::NewUserResult profiler = f_.NewUser("profiler");
  // The trailing underscore is needed because operator is a C++ keyword.
  const testing::UserServiceFixture::NewUserResult operator_ = f_.NewUser("operator");
  const testing::UserServiceFixture::NewUserResult member = f_.NewUser("member");
  const testing::UserServiceFixture::NewUserResult former = f_.NewUser("former");
  const model::FileInfo file = PutFile("shared.bin", "shared contents", {uploader.id});

  model::FileGroup group;
  group.name = "boot files";
  group.file_info_ids = {file.id};
  group.created_by_user_id = grouper.id;
  ASSERT_TRUE(f_.stores().file_groups_dao->Create(group).ok());
  model::NetbootProfile profile;
  profile.name = "pxe";
  profile.file_info_ids = {file.id};
  profile.created_by_user_id = profiler.id;
  ASSERT_TRUE(f_.stores().netboot_profiles_dao->Create(profile).ok());
  // Created like the live group and then deleted softly, so the record still exists and still
  // lists the file. Only its deletion mark keeps the former owner from reading.
  model::FileGroup deleted;
  deleted.name = "gone";
  deleted.file_info_ids = {file.id};
  deleted.created_by_user_id = former.id;
  ASSERT_TRUE(f_.stores().file_groups_dao->Create(deleted).ok());
  ASSERT_TRUE(f_.stores().file_groups_dao->DeleteSoftlyByID(deleted.id, former.id).ok());
  // The way from user to file is indirect here: the configuration lists the file and names an
  // agent, the agent belongs to the device, and the device is one that this user may read.
  const model::Device device = f_.NewDeviceWithAgent("node", operator_.id);
  model::Config config;
  config.agent_id = device.agent_id;
  config.file_ids = {file.id};
  ASSERT_TRUE(f_.stores().configs_dao->Create(config).ok());
  // A group that the uploader owns grants its members nothing.
  f_.NewGroup(uploader.id, {member.id});

  struct Case {
    std::string name;
    std::string key;
    bool reads;
  };
  const Case cases[] = {
      {"uploader", uploader.key, true},
      {"creator of a live file group listing it", grouper.key, true},
      {"creator of a live netboot profile listing it", profiler.key, true},
      {"reader of a device whose configuration lists it", operator_.key, true},
      {"member of a group the uploader owns", member.key, false},
      {"creator of a deleted file group listing it", former.key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Contents and information are requested for each user, because both calls have to follow the
    // same access rule.
    const Download download = DownloadAs(c.key, file.id);
    user::v1::FindFileInfoResponse info;
    const ::grpc::Status status = InfoAs(c.key, file.id, &info);
    if (c.reads) {
      ASSERT_TRUE(download.status.ok()) << download.status.error_message();
      EXPECT_THAT(download.chunks, ElementsAre("shared contents"));
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(info.file_info().filename(), "shared.bin");
    } else {
      // A caller without access is told that the file is missing, not that permission is denied.
      EXPECT_EQ(download.status.error_code(), ::grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(status.error_code(), ::grpc::StatusCode::NOT_FOUND);
    }
  }

  // Uses the uploader, who would otherwise be let in, and plants the failure after the loop so
  // that this call meets it. A store failure must show as INTERNAL and not be passed off as a
  // missing file.
  f_.counting().files->FailCall("FindFileInfoByID", 1, absl::UnavailableError("planted"));
  user::v1::FindFileInfoResponse info;
  const ::grpc::Status failed = InfoAs(uploader.key, file.id, &info);
  EXPECT_EQ(failed.error_code(), ::grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "planted");
}

TEST_F(FilesTest, GrpcJsUploadsAndDownloadsTheSameBytes) {
  const testing::UserServiceFixture::NewUserResult alice = f_.NewUser("alice");
  // Runs the client as a separate node process. Its 9 MiB lie below the 16 MiB cap but above the 4
  // MiB message limit, so they have to be sent in several messages. Standard error is joined to
  // standard output, because popen reads only the latter and the script's errors should show in
  // the failure text.
  const std::string cmd =
      absl::StrCat("node ", testing::SourceDir(),
                   "/tests/node/file_round_trip.js --target 127.0.0.1:", f_.port(), " --key ",
                   alice.key, " --source ", testing::SourceDir(), " --bytes ", 9 << 20, " 2>&1");
  std::string output;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) output.append(buf, n);
  // Called after the output was read to its end, so the script cannot hang on a full pipe. pclose
  // waits for the child and returns its wait status, whose exit code has a meaning only if
  // WIFEXITED holds.
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // Asks for the script's own success line as well, so that an exit code of 0 without a completed
  // round trip does not pass.
  EXPECT_THAT(output, HasSubstr("ok round trip"));
  EXPECT_EQ(StoredFiles(), 1);
}

}  // namespace
}  // namespace vornal::usergrpcservertest
