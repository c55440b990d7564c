#include "brimwire/sockethttp/socket_http.h"

#include <chrono>
#include <memory>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lua.hpp"
#include "pkg/httpclient/loopback_http_server.h"
#include "pkg/log/captured_log.h"
#include "pkg/lua/sandbox.h"

namespace vornal::sockethttp {
namespace {

using httpclient::CannedResponse;
using httpclient::LoopbackHttpServer;
using httpclient::ReceivedRequest;
using ::testing::HasSubstr;

constexpr char kPrelude[] = R"lua(
local http = require("socket.http")
local function ser(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[#parts + 1] = type(v) == "string" and (string.format("%q", v):gsub("\\\n", "\\n"))
                        or tostring(v)
  end
  return table.concat(parts, "|")
end
)lua";

std::string RunScript(const std::string& base_url, const std::string& body,
                      lua::SandboxOptions options = {.allow_private_addresses = true}) {
  auto sandbox = lua::Sandbox::Create(options);
  if (!sandbox.ok()) return "no sandbox";
  (*sandbox)->Preload("socket.http", Loader);
  absl::StatusOr<int> results =
      (*sandbox)->Run(absl::StrCat(kPrelude, "local base = '", base_url, "'\n", body));
  if (!results.ok()) return absl::StrCat("error: ", results.status().message());
  if (*results == 0) return "";
  const char* text = lua_tostring((*sandbox)->state(), -*results);
  return text == nullptr ? "(not a string)" : text;
}

// Answers by path: /hop/N redirects to /hop/N-1 until /hop/0; /missing is a 404 with a body;
// /headers repeats a header; /echo answers the method, content type and body; /slow trickles.
CannedResponse Route(const ReceivedRequest& request) {
  if (absl::StartsWith(request.path, "/hop/")) {
    int n = 0;
    if (absl::SimpleAtoi(request.path.substr(5), &n) && n > 0) {
      return {302, "Found", {{"Location", absl::StrCat("/hop/", n - 1)}}, ""};
    }
    return {200, "OK", {}, "landed"};
  }
  if (request.path == "/missing") return {404, "Not Found", {{"Content-Type", "text/x"}}, "gone"};
  if (request.path == "/headers") {
    return {
        200, "OK", {{"X-Twice", "one"}, {"Content-Type", "text/plain"}, {"x-twice", "two"}}, ""};
  }
  if (request.path == "/echo") {
    const std::string* type = request.FindHeader("Content-Type");
    return {200,
            "OK",
            {},
            absl::StrCat(request.method, " ", type == nullptr ? "-" : *type, " [", request.body,
                         "] ", request.target)};
  }
  if (request.path == "/to-file")
    return {302, "Found", {{"Location", "file://localhost/etc/passwd"}}, ""};
  if (request.path == "/to-ftp") return {302, "Found", {{"Location", "ftp://127.0.0.1:1/x"}}, ""};
  if (request.path == "/slow") {
    CannedResponse slow{200, "OK", {}, std::string(20, 'x')};
    slow.body_byte_delay = absl::Seconds(1);
    return slow;
  }
  if (request.path == "/auth") {
    const std::string* auth = request.FindHeader("Authorization");
    return {200, "OK", {}, auth == nullptr ? "none" : *auth};
  }
  return {500, "Internal Server Error", {}, "boom"};
}

TEST(SocketHttpTest, Requests) {
  LoopbackHttpServer server(Route);
  const std::string port = std::to_string(server.port());
  const struct {
    const char* name;
    std::string body;
    std::string expected;
  } kCases[] = {
      {"module holds request only",
       "local n = 0 for k in pairs(http) do n = n + 1 end return ser(n, type(http.request))",
       "1|\"function\""},
      {"webhdfs", "return ser(http.request('webhdfs://127.0.0.1:" + port + "/echo?op=OPEN&x=1'))",
       "\"GET - [] /echo?op=OPEN&x=1\""},
      {"404",
       "local b, h, c = http.request(base .. '/missing') return ser(b, h['content-type'], c)",
       "\"gone\"|\"text/x\"|404"},
      {"500", "local b, h, c = http.request(base .. '/other') return ser(b, c)", "\"boom\"|500"},
      {"repeated header",
       "local b, h = http.request(base .. '/headers') return ser(h['x-twice'], h['content-type'], "
       "h['Content-Type'])",
       "\"one\\ntwo\"|\"text/plain\"|nil"},
      {"number body", "return ser((http.request(base .. '/echo', 42)))",
       "\"POST text/plain [42] /echo\""},
      {"empty body", "return ser((http.request(base .. '/echo', '')))",
       "\"POST text/plain [] /echo\""},
      {"table body", "return ser((http.request(base .. '/echo', {})))",
       "\"POST text/plain [] /echo\""},
      {"10 redirects", "local b, h, c = http.request(base .. '/hop/10') return ser(b, c)",
       "\"landed\"|200"},
      {"11 redirects", "return select(2, pcall(http.request, base .. '/hop/11'))",
       "stopped after 10 redirects"},
      {"table argument", "return select(2, pcall(http.request, {url = base}))",
       "http.request() not implemented yet"},
      {"number argument", "return select(2, pcall(http.request, 42))",
       "http.request() not implemented yet"},
      {"no scheme", "return tostring((pcall(http.request, '127.0.0.1/echo')))", "false"},
      {"file scheme", "return tostring((pcall(http.request, 'file://localhost/etc/passwd')))",
       "false"},
      {"ftp scheme", "return select(2, pcall(http.request, 'ftp://127.0.0.1:" + port + "/x'))",
       "unsupported protocol"},
      {"redirect to file", "return tostring((pcall(http.request, base .. '/to-file')))", "false"},
      {"redirect to ftp", "return select(2, pcall(http.request, base .. '/to-ftp'))",
       "unsupported protocol"},
      {"credentials", "return (http.request('http://me:secret@127.0.0.1:" + port + "/auth'))",
       "Basic bWU6c2VjcmV0"},
      {"raises at the script line", "http.request(base .. '/hop/11')", "error: lambda:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(RunScript(server.BaseUrl(), c.body), HasSubstr(c.expected));
  }
}

TEST(SocketHttpTest, CredentialsStayOutOfErrorsAndLogs) {
  log::CapturedLog captured;
  const std::string text =
      RunScript("", "return select(2, pcall(http.request, 'http://me:secret@127.0.0.1:1/x?q=1'))");
  EXPECT_THAT(text, ::testing::Not(HasSubstr("secret")));
  EXPECT_THAT(text, HasSubstr("127.0.0.1:1/x"));
  for (const std::string& line : captured.Lines())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
}

TEST(SocketHttpTest, NetworkPolicyRefusesLoopback) {
  LoopbackHttpServer server(Route);
  EXPECT_THAT(
      RunScript(server.BaseUrl(), "return select(2, pcall(http.request, base .. '/echo'))", {}),
      HasSubstr("connections to loopback, link-local and private addresses are not "
                "allowed"));
  EXPECT_THAT(RunScript("http://localhost:" + std::to_string(server.port()),
                        "return select(2, pcall(http.request, base .. '/echo'))", {}),
              HasSubstr("are not allowed"));
  EXPECT_TRUE(server.Requests().empty());
}

TEST(SocketHttpTest, RunsDeadlineCutsTheExchange) {
  LoopbackHttpServer server(Route);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(RunScript(server.BaseUrl(), "pcall(http.request, base .. '/slow') while true do end",
                        {.time_limit = absl::Milliseconds(500), .allow_private_addresses = true}),
              HasSubstr("script exceeded its time limit of 500ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

TEST(SocketHttpTest, SlowBodyTimesOutAfterFifteenSeconds) {
  LoopbackHttpServer server(Route);
  const auto start = std::chrono::steady_clock::now();
  const std::string text =
      RunScript(server.BaseUrl(), "return select(2, pcall(http.request, base .. '/slow'))");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(text, HasSubstr("imeout"));
  EXPECT_GT(elapsed, std::chrono::seconds(14));
  EXPECT_LT(elapsed, std::chrono::seconds(18));
}

}  // namespace
}  // namespace vornal::sockethttp
