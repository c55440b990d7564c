// Uploads to the vornal-api binary: the cap of --max-file-size-mib, and the memory one large
// upload costs the process.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/storage/model/api_key.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/testing/api_process.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"
#include "tests/rest/rest_server.h"

namespace vornal::resttest {
namespace {

// A "/proc/<pid>/status" figure in bytes ("VmRSS", "VmHWM"); -1 when unreadable.
std::int64_t ProcStatusBytes(pid_t pid, const std::string& name) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:\t  123456 kB"
    if (line.rfind(name + ":", 0) != 0) continue;
    std::int64_t kib = 0;
    // Scanning starts just past the colon, and %ld skips the tab and blanks itself. The kernel
    // counts in units of 1024 bytes, so 123456 becomes 126418944. A line without a number gives
    // -1, as a missing line does.
    return std::sscanf(line.c_str() + name.size() + 1, "%ld", &kib) == 1 ? kib * 1024 : -1;
  }
  return -1;
}

// A file of `size` bytes that no other test writes.
std::string BigFile(std::size_t size, int seed) {
  // Within one process the seed and size must differ between calls, or the later call overwrites
  // the earlier file.
  const std::string path =
      absl::StrCat(::testing::TempDir(), "/binary_upload_", getpid(), "_", seed, "_", size);
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::size_t done = 0; done < size;) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      block[i] = static_cast<char>(((done + i) * 2654435761u + static_cast<unsigned>(seed)) >> 11);
    }
    // The last block may be cut short: for 1048577 bytes the loop writes 1048576 and then 1. A
    // size of 0 skips the loop and leaves an empty file.
    const std::size_t n = std::min(block.size(), size - done);
    out.write(block.data(), static_cast<std::streamsize>(n));
    done += n;
  }
  return path;
}

// Each test starts its own server process with its own cap, while the database, the user and the
// API key are made once for the suite. What one test stores is therefore still there for the next.
class FileUploadBinaryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    binary_ = new BinaryStores();
    model::User user;
    user.email = absl::StrCat("upload-", testing::UniqueDatabaseName(), "@example.com");
    user.username = user.email;
    ASSERT_TRUE(binary_->stores.users_dao->Create(user).ok());
    model::ApiKey key;
    key.description = "uploads";
    key.created_by_user_id = user.id;
    ASSERT_TRUE(binary_->stores.api_keys_dao->Create(key).ok());
    // The key's text is read only after Create, since nothing here fills it in. Upload sends it as
    // the bearer token.
    key_ = new std::string(key.key);
  }
  static void TearDownTestSuite() {
    delete key_;
    delete binary_;
  }

  static std::unique_ptr<app::ApiProcess> Start(const std::string& max_file_size_mib) {
    // The process gets the database the suite itself writes to, so the user and key made above
    // exist for it and Count sees what it stores.
    auto api = std::make_unique<app::ApiProcess>(
        std::vector<std::string>{"--max-file-size-mib", max_file_size_mib},
        std::map<std::string, std::string>{{"MONGO_URL", binary_->mongo_url}});
    // ASSERT macros cannot be used in a function that returns a value, so the callers stop on
    // their port check instead.
    EXPECT_TRUE(api->WaitUntilStarted()) << api->Stderr();
    return api;
  }
  static Answer Upload(app::ApiProcess& api, const std::string& path,
                       const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-H 'Authorization: Bearer " + *key_ + "'",
                                     "-F 'file=@" + path + "'"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Curl(absl::StrCat("http://127.0.0.1:", api.ListeningPort(), "/v1/fileUpload"), args);
  }
  static std::int64_t Count(const char* collection) {
    return binary_->db->GetCollection(collection).CountDocuments(mongo::Document()).value_or(-1);
  }

  static inline BinaryStores* binary_ = nullptr;
  static inline std::string* key_ = nullptr;
};

TEST_F(FileUploadBinaryTest, TheCapOfTheOptionHolds) {
  std::unique_ptr<app::ApiProcess> api = Start("1");
  ASSERT_GT(api->ListeningPort(), 0) << api->Stderr();
  constexpr std::size_t kCap = 1 << 20;
  const std::string at_cap = BigFile(kCap, 1);
  const std::string over = BigFile(kCap + 1, 2);
  const std::string far_over = BigFile(kCap + (1 << 20) + 1, 3);
  const std::string too_large =
      "{\"errors\":[{\"title\":\"Request Entity Too Large\",\"detail\":\"File exceeds the "
      "maximum size of 1048576 bytes\",\"status\":\"413\"}]}\n";

  const Answer stored = Upload(*api, at_cap);
  EXPECT_EQ(stored.status, 201) << stored.body;
  const std::int64_t files = Count("fs.files");
  const std::int64_t chunks = Count("fs.chunks");
  // The exact figure needs a store without earlier uploads, so this test has to run before the
  // other one. A failed count is -1 and fails here too.
  EXPECT_EQ(files, 1);
  // GridFS cuts a file into chunks of 255 KiB, 261120 bytes, by default: four full ones hold
  // 1044480 bytes and the remaining 4096 make the fifth.
  EXPECT_EQ(chunks, 5);
  for (const std::string& path : {over, far_over}) {
    SCOPED_TRACE(path);
    // The empty Expect header stops curl from asking for 100 Continue, so it sends the body
    // without waiting for the server's consent.
    const Answer refused = Upload(*api, path, {"-H 'Expect:'"});
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body, too_large);
    EXPECT_EQ(Count("fs.files"), files);
    EXPECT_EQ(Count("fs.chunks"), chunks);
  }
  for (const std::string& path : {at_cap, over, far_over}) std::remove(path.c_str());
}

// The process's peak resident memory while one 256 MiB file streams in stays within 64 MiB of
// what it held idle: the upload holds a chunk and the reader's buffer, not the file.
TEST_F(FileUploadBinaryTest, ALargeUploadDoesNotHoldTheFile) {
  // The sanitizer keeps freed memory in quarantine, so resident memory is no measure there.
  if (std::getenv("VORNAL_TEST_SANITIZER") != nullptr) GTEST_SKIP() << "under a sanitizer";
  std::unique_ptr<app::ApiProcess> api = Start("300");
  ASSERT_GT(api->ListeningPort(), 0) << api->Stderr();
  const std::string warm = BigFile(1 << 20, 4);
  // A small upload first lets the process make its one-time allocations, so that they count as
  // idle memory and not as growth.
  ASSERT_EQ(Upload(*api, warm).status, 201);
  const std::int64_t idle = ProcStatusBytes(api->pid(), "VmRSS");
  ASSERT_GT(idle, 0);

  constexpr std::size_t kLarge = std::size_t{256} << 20;
  const std::string large = BigFile(kLarge, 5);
  const Answer stored = Upload(*api, large);
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_NE(stored.body.find("\"size\":268435456"), std::string::npos) << stored.body;
  // VmHWM is the highest figure since the process started, so a short spike during the upload
  // shows even when the memory is released by now.
  const std::int64_t peak = ProcStatusBytes(api->pid(), "VmHWM");
  const std::int64_t growth = peak - idle;
  std::printf("upload of %zu bytes: idle RSS %lld bytes, peak RSS %lld bytes, growth %lld bytes\n",
              kLarge, static_cast<long long>(idle), static_cast<long long>(peak),
              static_cast<long long>(growth));
  RecordProperty("upload_peak_rss_growth_bytes", std::to_string(growth));
  // The bound is a quarter of the file's size, so a server that kept the whole body in memory
  // would miss it by far.
  EXPECT_LT(growth, std::int64_t{64} << 20);
  std::remove(warm.c_str());
  std::remove(large.c_str());
}

}  // namespace
}  // namespace vornal::resttest
