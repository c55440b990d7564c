// Hostile scripts against a sandbox prepared as a control-plane run prepares it: each ends
// within its deadline plus a second with a clear error, the process goes on, and repeating the
// ones that fill the memory does not grow it.

#include "brimwire/testing/hostile_scripts.h"

#include <dirent.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "brimwire/preload.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lua.hpp"
#include "pkg/httpclient/loopback_http_server.h"
#include "pkg/lua/sandbox.h"

namespace vornal::brimwire {
namespace {

using ::testing::HasSubstr;

constexpr absl::Duration kTimeLimit = absl::Seconds(1);

// The process's resident memory after handing freed memory back, in bytes.
int64_t ResidentBytes() {
  malloc_trim(0);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    long kib = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kib) == 1) return int64_t{kib} * 1024;
  }
  return -1;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) count++;
  if (dir != nullptr) closedir(dir);
  return count;
}

// Runs `script` as a control-plane run does; answers the error's text, or for a run without
// error the raw "handler" field's type name as the script check reads it.
std::string RunHostile(const std::string& script,
                       lua::SandboxOptions options = {.time_limit = kTimeLimit}) {
  auto sandbox = lua::Sandbox::Create(options);
  if (!sandbox.ok()) return "no sandbox";
  Preload((*sandbox)->state());
  absl::StatusOr<int> results = (*sandbox)->Run(script);
  if (!results.ok()) return std::string(results.status().message());
  if (*results == 0) return "no results";
  (*sandbox)->PushRawField(-1, "handler");
  return absl::StrCat("handler: ",
                      lua_typename((*sandbox)->state(), lua_type((*sandbox)->state(), -1)));
}

TEST(HostileScriptsTest, EachEndsInTimeWithAClearError) {
  const int descriptors = OpenDescriptors();
  for (const testing::HostileScript& c : testing::kHostileScripts) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = RunHostile(c.script);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_THAT(answer, HasSubstr(c.run_error == nullptr ? "handler: nil" : c.run_error));
    EXPECT_LT(elapsed, std::chrono::milliseconds(2000));
    EXPECT_EQ(OpenDescriptors(), descriptors);
  }
  EXPECT_EQ(RunHostile("return {handler = function() end}"), "handler: function");
}

TEST(HostileScriptsTest, MemoryCasesDoNotGrowTheProcess) {
  // The sanitizer keeps freed memory in quarantine, so resident memory is no measure there.
  if (std::getenv("VORNAL_TEST_SANITIZER") != nullptr) GTEST_SKIP() << "under a sanitizer";
  for (const testing::HostileScript& c : testing::kHostileScripts) {
    if (!c.memory) continue;
    SCOPED_TRACE(c.name);
    // A smaller cap than a run's keeps the hundred repetitions quick; the paths are the same.
    const lua::SandboxOptions options = {.memory_limit = size_t{8} << 20, .time_limit = kTimeLimit};
    for (int i = 0; i < 3; ++i) RunHostile(c.script, options);
    const int64_t before = ResidentBytes();
    for (int i = 0; i < 100; ++i) RunHostile(c.script, options);
    EXPECT_LT(ResidentBytes() - before, int64_t{1} << 20);
  }
}

// An answer whose headers do not fit the memory that the state has left: refused before any
// of it enters the state, and nothing of it stays behind, however often a script tries.
TEST(HostileScriptsTest, AnAnswerTooLargeForTheStateLeaksNothing) {
  // The sanitizer keeps freed memory in quarantine, so resident memory is no measure there.
  if (std::getenv("VORNAL_TEST_SANITIZER") != nullptr) GTEST_SKIP() << "under a sanitizer";
  httpclient::CannedResponse answer{200, "OK", {}, "body"};
  for (int i = 0; i < 200; ++i) {
    answer.headers.push_back({absl::StrCat("X-Pad-", i), std::string(1000, 'p')});
  }
  httpclient::LoopbackHttpServer server(
      [&answer](const httpclient::ReceivedRequest&) { return answer; });
  // About 150 KB left: the 200 KB of headers cannot enter the state.
  const std::string script = absl::StrCat(
      "local http = require('socket.http')\n"
      "collectgarbage('stop')\n"
      "local hold, i = {}, 0\n"
      "while collectgarbage('count') < 1024 - 150 do i = i + 1 hold[i] = ('x'):rep(1000) .. i end\n"
      "local last\n"
      "for i = 1, 100 do last = select(2, pcall(http.request, '",
      server.BaseUrl() + "/",
      "')) end\n"
      "error(last, 0)");
  const lua::SandboxOptions options = {.memory_limit = size_t{1} << 20,
                                       .time_limit = absl::Seconds(20),
                                       .allow_private_addresses = true};
  for (int i = 0; i < 3; ++i) RunHostile(script, options);
  const int64_t before = ResidentBytes();
  EXPECT_THAT(RunHostile(script, options), HasSubstr("the answer exceeds the limit of"));
  // The HTTP client's own caches move by about a mebibyte; a leak of the answers would be some
  // 20 MiB over the hundred calls.
  EXPECT_LT(ResidentBytes() - before, int64_t{4} << 20);
}

}  // namespace
}  // namespace vornal::brimwire
