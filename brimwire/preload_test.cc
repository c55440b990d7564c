/*
 * Checks the twelve modules by running Lua scripts in sandboxes that Preload has prepared, and
 * comparing the scripts' results as text. Most tests go through RunOk, which makes a new sandbox
 * for each script, so no loaded module or global passes from one to the next. Tests that need the
 * state itself, or a script that fails, use NewPreloadedState and RunScript directly. Network
 * modules talk to a LoopbackPeer or a fake SMTP server, each started before the script because its
 * port number is written into the script's text.
 */
#include "brimwire/preload.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "brimwire/lua/file_set.h"
#include "brimwire/lua/loaders.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lua.hpp"
#include "pkg/email/testing/fake_smtp_server.h"
#include "pkg/lua/sandbox.h"

namespace vornal::brimwire {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Preload runs before the first script, so each script can `require` the modules from its first
// line.
std::unique_ptr<lua::Sandbox> NewPreloadedState() {
  lua::SandboxOptions options;
  // The peers of these tests listen on loopback.
  options.allow_private_addresses = true;
  options.time_limit = absl::Seconds(20);
  absl::StatusOr<std::unique_ptr<lua::Sandbox>> sandbox = lua::Sandbox::Create(options);
  EXPECT_TRUE(sandbox.ok()) << sandbox.status();
  Preload((*sandbox)->state());
  return *std::move(sandbox);
}

// The script's results as text: strings and numbers as they are, nil, booleans and other
// values by name.
absl::StatusOr<std::vector<std::string>> RunScript(lua::Sandbox& sandbox,
                                                   const std::string& script) {
  // The results are the top `count` values of the stack. With 3 results and 5 values in all, they
  // start at index 5 - 3 + 1 = 3.
  lua_State* L = sandbox.state();
  absl::StatusOr<int> count = sandbox.Run(script);
  if (!count.ok()) return count.status();
  std::vector<std::string> results;
  const int first = lua_gettop(L) - *count + 1;
  for (int i = first; i <= lua_gettop(L); ++i) {
    // The type is switched on instead of asked with lua_isstring, which also answers true for
    // numbers. Both are read as text here, so a number 1 and a string "1" look the same to the
    // tests.
    switch (lua_type(L, i)) {
      case LUA_TSTRING:
      case LUA_TNUMBER: {
        size_t size = 0;
        const char* text = lua_tolstring(L, i, &size);
        // The explicit size keeps zero bytes inside a string.
        results.emplace_back(text, size);
        break;
      }
      case LUA_TBOOLEAN:
        results.emplace_back(lua_toboolean(L, i) ? "true" : "false");
        break;
      default:
        results.emplace_back(luaL_typename(L, i));
    }
  }
  // Removes the results but leaves whatever was below them, so the same sandbox can run another
  // script.
  lua_settop(L, first - 1);
  return results;
}

// A script that fails records a test failure and gives an empty vector, so callers that index into
// the results check the size first.
std::vector<std::string> RunOk(const std::string& script) {
  std::unique_ptr<lua::Sandbox> sandbox = NewPreloadedState();
  absl::StatusOr<std::vector<std::string>> results = RunScript(*sandbox, script);
  EXPECT_TRUE(results.ok()) << results.status();
  return results.ok() ? *results : std::vector<std::string>{};
}

// A TCP peer on a free loopback port that runs `session` for each connection it accepts, one
// after another, until it is destroyed.
class LoopbackPeer {
 public:
  // The socket listens before the constructor returns, so a script may connect at once even if the
  // thread has not reached its first poll. The zero port in `address` makes the kernel pick a free
  // one, which getsockname then reads back. The thread starts last because Serve uses the members
  // set above it.
  explicit LoopbackPeer(std::function<void(int fd)> session) : session_(std::move(session)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listen_fd_, 4) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the flag lets Serve leave its loop, and only after the join can the
  // listening socket be closed without the thread still polling it. A session in progress has to
  // return first, so the client must have finished or disconnected by then.
  ~LoopbackPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }

  // Reads one line (without its CR LF) from `fd`; false at the end of the stream.
  static bool ReadLine(int fd, std::string& line) {
    // Reading single bytes leaves everything after the line break in the socket for the next call.
    // Text without a final line break is left in `line`, but the result is false.
    line.clear();
    char c = 0;
    while (::read(fd, &c, 1) == 1) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      line.push_back(c);
    }
    return false;
  }
  static void Write(int fd, const std::string& text) {
    // write may accept only part of the text, so the loop goes on from what is done. An error ends
    // it quietly, and the script then sees the missing reply.
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd entry{listen_fd_, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle peer takes to notice `stop_`.
      if (::poll(&entry, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The connection is closed once the session returns, which is how a client sees the end of
      // the stream. The next client is served only after that.
      session_(fd);
      ::close(fd);
    }
  }

  const std::function<void(int)> session_;
  int listen_fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it in the test's thread while Serve reads it in its own.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts entries in package.preload and package.loaded separately: twelve in the first and none in
// the second show that entering a loader doesn't run it. The last result shows that no global
// named after a module appears either.
TEST(PreloadTest, EntersTheTwelveLoadersAndLoadsNothing) {
  const std::vector<std::string> results = RunOk(R"(
    local names = {"ltn12", "mime.core", "mime", "socket", "socket.core", "socket.except",
                   "socket.ftp", "socket.headers", "socket.http", "socket.smtp", "socket.tp",
                   "socket.url"}
    local preloaded, loaded = 0, 0
    for _, name in ipairs(names) do
      if type(package.preload[name]) == "function" then preloaded = preloaded + 1 end
      if package.loaded[name] ~= nil then loaded = loaded + 1 end
    end
    return preloaded, loaded, socket == nil and mime == nil and ltn12 == nil)");
  EXPECT_THAT(results, ElementsAre("12", "0", "true"));
}

TEST(PreloadTest, CallingAgainEntersTheSameLoaders) {
  std::unique_ptr<lua::Sandbox> sandbox = NewPreloadedState();
  lua_State* L = sandbox->state();
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_getfield(L, -1, "socket");
  // The C function pointers are compared, since pushing the same C function again may create a
  // different Lua function value.
  const lua_CFunction first = lua_tocfunction(L, -1);
  // Takes off the function, `preload` and `package`, so the stack is as it was before the second
  // call.
  lua_pop(L, 3);
  Preload(L);
  lua_getglobal(L, "package");
  lua_getfield(L, -1, "preload");
  lua_getfield(L, -1, "socket");
  EXPECT_EQ(lua_tocfunction(L, -1), first);
  lua_pop(L, 3);
  EXPECT_THAT(RunScript(*sandbox, "return require('socket')._VERSION").value(),
              ElementsAre("0.0.0"));
}

// `require("socket")` must give the very table that socket.core made, with functions added to it,
// and not a copy. Comparing `newtry` by identity shows that it comes from socket.except.
TEST(PreloadTest, SocketExtendsTheCoreTableWithTheExceptionFunctions) {
  const std::vector<std::string> results = RunOk(R"(
    local socket = require("socket")
    return socket == package.loaded["socket.core"], package.loaded["socket.except"] ~= nil,
      socket._VERSION, type(socket.newtry), type(socket.try), type(socket.protect),
      socket.newtry == require("socket.except").newtry, socket.BLOCKSIZE,
      type(socket.sink), type(socket.source), type(socket.bind), type(socket.connect4),
      type(socket.connect6), socket.url == nil)");
  EXPECT_THAT(results, ElementsAre("true", "true", "0.0.0", "function", "function", "function",
                                   "true", "2048", "function", "function", "function", "function",
                                   "function", "true"));
}

TEST(PreloadTest, ChooseRaisesForAnUnknownKey) {
  const std::vector<std::string> results = RunOk(R"(
    local socket = require("socket")
    local ok, err = pcall(socket.sink, "no-such-kind")
    return ok, err)");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], "false");
  // Only part of the message is compared, as the raised error may carry a position in front.
  EXPECT_THAT(results[1], HasSubstr("unknown key (no-such-kind)"));
}

// The chunk returns nothing, so the loader answers its own argument, which is the module name that
// `require` passes.
TEST(PreloadTest, HeadersAnswersItsOwnName) {
  EXPECT_THAT(RunOk("return require('socket.headers')"), ElementsAre("socket.headers"));
}

// Lua evaluates the returned list from left to right, so the check that socket is not loaded comes
// before the `require("socket")` in the same statement. Swapping the two would make it fail. The
// port comes out of the URL as text.
TEST(PreloadTest, UrlKeepsItsModuleInAGlobal) {
  const std::vector<std::string> results = RunOk(R"(
    local url = require("socket.url")
    local parsed = url.parse("http://user@example.com:8080/a/b?q=1#f")
    return luasocketUrl == url, url._VERSION, package.loaded["socket"] == nil,
      require("socket").url == nil, parsed.host, parsed.port, parsed.path, url.escape("a b"))");
  EXPECT_THAT(results, ElementsAre("true", "URL 1.0.3", "true", "true", "example.com", "8080",
                                   "/a/b", "a%20b"));
}

TEST(PreloadTest, EmbeddedTextsAreTheInstalledScriptsWithTheTwoChanges) {
  EXPECT_THAT(ltn12DotLua.text, HasSubstr("\"LTN12 1.0.3\""));
  EXPECT_THAT(urlDotLua.text, HasSubstr("\"URL 1.0.3\""));
  EXPECT_THAT(urlDotLua.text, Not(HasSubstr("require(\"socket\")")));
  EXPECT_THAT(urlDotLua.text, HasSubstr("luasocketUrl = {}"));
  EXPECT_THAT(socketDotLua.text, HasSubstr("require(\"socket.except\")"));
  EXPECT_THAT(socketDotLua.text, HasSubstr("except.newtry"));
  EXPECT_TRUE(headersDotLua.text.empty());
  // The headers text is left out here because it was just expected to be empty. The others must
  // have content and no zero byte.
  for (const FileSet* files :
       {&ltn12DotLua, &mimeDotLua, &socketDotLua, &ftpDotLua, &smtpDotLua, &tpDotLua, &urlDotLua}) {
    SCOPED_TRACE(files->name);
    EXPECT_FALSE(files->text.empty());
    EXPECT_EQ(files->text.find('\0'), std::string_view::npos);
  }
}

// Each case is one script and its full list of results, so an extra or missing result fails as
// well. Errors raised by `try` are tables that `protect` turns into nil and a value, while other
// errors have to pass through it untouched.
TEST(PreloadTest, ExceptionFunctions) {
  struct Case {
    std::string name;
    std::string script;
    std::vector<std::string> want;
  };
  const std::string prelude = "local except = require('socket.except') ";
  const std::vector<Case> cases = {
      {"module holds newtry and protect only",
       "local n = 0 for k in pairs(except) do n = n + 1 end "
       "return n, type(except.newtry), type(except.protect)",
       {"2", "function", "function"}},
      {"try answers its arguments when the first is true",
       "return except.newtry()(1, 'two', 3)",
       {"1", "two", "3"}},
      {"a failed try inside protect answers nil and the value",
       "return except.protect(function() except.newtry()(nil, 'x') end)()",
       {"nil", "x"}},
      {"false fails a try too",
       "return except.protect(function() except.newtry()(false, 'y') return 1 end)()",
       {"nil", "y"}},
      {"the exception's text form is its value",
       "local ok, e = pcall(except.newtry(), nil, 'x') return ok, tostring(e), e[1]",
       {"false", "x", "x"}},
      {"a plain error passes protect unchanged",
       "local f = function() error('plain') end "
       "local _, direct = pcall(f) local _, through = pcall(except.protect(f)) "
       "return through == direct, through",
       {"true", "lambda:1: plain"}},
      {"a failing finalizer still raises the exception",
       "local try = except.newtry(function() error('finalizer failed') end) "
       "return except.protect(function() try(nil, 'z') end)()",
       {"nil", "z"}},
      {"the finalizer runs once before the exception",
       "local runs = 0 local try = except.newtry(function() runs = runs + 1 end) "
       "local _, v = except.protect(function() try(nil, 'w') end)() return runs, v",
       {"1", "w"}},
      {"protect answers every result on success",
       "return except.protect(function(a, b) return b, a end)(1, 2)",
       {"2", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunOk(prelude + c.script), c.want);
  }
}

// The peer writes without a line break and then closes, so the source has to hand over the partial
// data it got before reporting the end. After the first nil, which comes without an error, a
// further call must give nil again.
TEST(PreloadTest, UntilClosedSourceAnswersTheLastDataThenNil) {
  LoopbackPeer peer([](int fd) { LoopbackPeer::Write(fd, "last words"); });
  const std::vector<std::string> results = RunOk(absl::StrCat(R"(
    local socket = require("socket")
    local c = assert(socket.connect("127.0.0.1", )",
                                                              peer.port(), R"())
    local source = socket.source("until-closed", c)
    local chunks = {}
    while true do
      local chunk, err = source()
      if chunk == nil then return table.concat(chunks), err == nil, source() == nil end
      chunks[#chunks + 1] = chunk
    end)"));
  EXPECT_THAT(results, ElementsAre("last words", "true", "true"));
}

TEST(PreloadTest, SmtpSendsFromAPlainSourceButNotFromAMessage) {
  email::testing::FakeSmtpServer smtp({});
  // Both scripts share this text, which ends after the helper `send`; each adds its own return
  // statement.
  const std::string send = absl::StrCat(R"(
    local smtp = require("socket.smtp")
    local ltn12 = require("ltn12")
    local function send(source)
      return smtp.send{from = "<a@example.com>", rcpt = "<b@example.com>", source = source,
                       server = "127.0.0.1", port = )",
                                        smtp.port(), R"(}
    end
  )");
  // `smtp.send` reports this failure through its results, nil and a message, so the script itself
  // succeeds and RunOk can be used.
  const std::vector<std::string> message = RunOk(send + R"(
    return send(smtp.message{headers = {subject = "hi"}, body = "text"}))");
  ASSERT_EQ(message.size(), 2u);
  EXPECT_EQ(message[0], "nil");
  EXPECT_THAT(message[1], HasSubstr("canonic"));

  // In a raw string the \r\n sequences reach Lua as written, and Lua turns them into line breaks.
  const std::vector<std::string> plain = RunOk(send + R"(
    return send(ltn12.source.string("Subject: hi\r\n\r\nhello there\r\n")))");
  EXPECT_THAT(plain, ElementsAre("1"));
  EXPECT_THAT(smtp.Data(), HasSubstr("hello there"));
  EXPECT_THAT(smtp.Commands(), ::testing::Contains("RCPT TO:<b@example.com>"));
}

// The peer plays just enough of an FTP server for the login and one command. Both transfers get as
// far as EPSV and then raise an error, while a simple command runs to its end.
TEST(PreloadTest, FtpTransfersFailAtTheirPeerNameButCommandsWork) {
  std::mutex mu;
  std::vector<std::string> commands;
  LoopbackPeer peer([&mu, &commands](int fd) {
    LoopbackPeer::Write(fd, "220 fake ftp ready\r\n");
    std::string line;
    // A client that disconnects without QUIT also ends the session, because ReadLine then answers
    // false. Otherwise the peer could not go on to the next connection.
    while (LoopbackPeer::ReadLine(fd, line)) {
      {
        // Held only for the push, since the test's thread reads the same vector while the peer is
        // still alive.
        std::lock_guard<std::mutex> lock(mu);
        commands.push_back(line);
      }
      // For a command without a space, find gives npos and substr takes the whole line, as with
      // "EPSV".
      const std::string verb = line.substr(0, line.find(' '));
      if (verb == "USER") {
        LoopbackPeer::Write(fd, "331 password please\r\n");
      } else if (verb == "PASS") {
        LoopbackPeer::Write(fd, "230 logged in\r\n");
      } else if (verb == "EPSV") {
        // This reply carries a port but no address, so a client has to ask its control connection
        // for the host, which is where getpeername comes in.
        LoopbackPeer::Write(fd, "229 Entering Extended Passive Mode (|||40000|)\r\n");
      } else if (verb == "QUIT") {
        LoopbackPeer::Write(fd, "221 bye\r\n");
        return;
      } else {
        // SITE ends up here, and 200 satisfies the check '2..' of the command below.
        LoopbackPeer::Write(fd, "200 done\r\n");
      }
    }
  });
  const std::string prelude =
      absl::StrCat("local ftp = require('socket.ftp') local port = ", peer.port(), " ");
  for (const char* transfer :
       {"return pcall(ftp.get, {host = '127.0.0.1', port = port, path = 'f', sink = "
        "require('ltn12').sink.null()})",
        "return pcall(ftp.put, {host = '127.0.0.1', port = port, path = 'f', source = "
        "require('ltn12').source.string('data')})"}) {
    SCOPED_TRACE(transfer);
    const std::vector<std::string> results = RunOk(prelude + transfer);
    // Stops the test before results[1] is read from a shorter vector.
    ASSERT_EQ(results.size(), 2u) << ::testing::PrintToString(results);
    EXPECT_EQ(results[0], "false");
    EXPECT_THAT(results[1], HasSubstr("client:getpeername() not implemented yet"));
  }
  EXPECT_THAT(
      RunOk(prelude + "return ftp.command{host = '127.0.0.1', port = port, command = 'site', "
                      "argument = 'help', check = '2..'}"),
      ElementsAre("1"));
  std::lock_guard<std::mutex> lock(mu);
  // The script gives the command in lower case, and the peer receives it in upper case.
  EXPECT_THAT(commands, ::testing::Contains("SITE help"));
  EXPECT_THAT(commands, ::testing::Contains("EPSV"));
}

// Runs the filters the way scripts use them, in a chain between an ltn12 source and a table sink,
// so the atoms handed from call to call are tested along with the final padding.
TEST(PreloadTest, MimeFiltersThroughLtn12Pumps) {
  struct Case {
    std::string name;
    std::string filter;
    std::string input;
    std::string want;
  };
  // RFC 4648 section 10 and RFC 2045 section 6.7.
  const std::vector<Case> cases = {
      {"base64 empty", "mime.encode('base64')", "", ""},
      {"base64 f", "mime.encode('base64')", "f", "Zg=="},
      {"base64 fo", "mime.encode('base64')", "fo", "Zm8="},
      {"base64 foo", "mime.encode('base64')", "foo", "Zm9v"},
      {"base64 foob", "mime.encode('base64')", "foob", "Zm9vYg=="},
      {"base64 fooba", "mime.encode('base64')", "fooba", "Zm9vYmE="},
      {"base64 foobar", "mime.encode('base64')", "foobar", "Zm9vYmFy"},
      {"base64 decode", "mime.decode('base64')", "Zm9vYmFy", "foobar"},
      {"quoted-printable equals sign and eight-bit byte", "mime.encode('quoted-printable')",
       "a=b caf\xE9", "a=3Db caf=E9"},
      {"quoted-printable trailing space before a line break", "mime.encode('quoted-printable')",
       "end \r\nnext", "end=20\r\nnext"},
      {"quoted-printable decode", "mime.decode('quoted-printable')", "a=3Db=\r\nc", "a=bc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string escaped;
    // Each byte becomes a decimal escape: 'f' is \102 and 0xE9 is \233. As all bytes are escaped,
    // none is followed by a bare digit that Lua would read as part of the number, and quotes or
    // line breaks can't end the literal.
    for (unsigned char byte : c.input) absl::StrAppend(&escaped, "\\", static_cast<int>(byte));
    // The parentheses around ltn12.sink.table(out) keep only its first result. It also returns the
    // table, which pump.all would otherwise take as its step function.
    const std::vector<std::string> results = RunOk(absl::StrCat(
        "local ltn12 = require('ltn12') local mime = require('mime') local out = {} "
        "local ok, err = ltn12.pump.all(ltn12.source.chain(ltn12.source.string('",
        escaped, "'), ", c.filter, "), (ltn12.sink.table(out))) return table.concat(out), ok"));
    EXPECT_THAT(results, ElementsAre(c.want, "1"));
  }
}

constexpr FileSet kBrokenSet{"broken.lua", "local x = = 1"};
constexpr FileSet kSilentSet{"silent.lua", "local x = 1"};
int BrokenLoader(lua_State* L) { return loader(L, kBrokenSet, "broken.lua"); }
// Asks the set for a name it does not hold, which reaches the reading error instead of the loading
// error.
int MissingLoader(lua_State* L) { return loader(L, kBrokenSet, "missing.lua"); }
int SilentLoader(lua_State* L) { return loader(L, kSilentSet, "silent.lua"); }

// Covers the two failures of `loader` and its answer for a chunk without a result.
TEST(PreloadTest, ScriptLoaderFailuresNameTheFileAndTheCallingLine) {
  std::unique_ptr<lua::Sandbox> sandbox = NewPreloadedState();
  sandbox->Preload("broken", &BrokenLoader);
  sandbox->Preload("missing", &MissingLoader);
  sandbox->Preload("silent", &SilentLoader);
  EXPECT_THAT(RunScript(*sandbox, "\nreturn pcall(require, 'broken')").value(),
              ElementsAre("false", HasSubstr("Error loading broken.lua: broken.lua:1:")));
  // Two line breaks put the `require` on the third line, so "lambda:3:" shows that the position is
  // the script's and not one from the loader. The whole message is compared, its prefix included.
  EXPECT_THAT(RunScript(*sandbox, "\n\nlocal m = require('missing')").status().message(),
              "lambda:3: Error reading missing.lua: open missing.lua: file does not exist");
  EXPECT_THAT(RunScript(*sandbox, "return require('silent')").value(), ElementsAre("silent"));
}

// Without Preload the same `require` finds no module, so the other tests depend on what Preload
// entered and not on something the sandbox brings along.
TEST(PreloadTest, ScriptsLoadInAStateWithoutPreload) {
  lua::SandboxOptions options;
  absl::StatusOr<std::unique_ptr<lua::Sandbox>> sandbox = lua::Sandbox::Create(options);
  ASSERT_TRUE(sandbox.ok());
  absl::StatusOr<std::vector<std::string>> results =
      RunScript(**sandbox, "return require('socket')");
  ASSERT_FALSE(results.ok());
  EXPECT_THAT(results.status().message(), HasSubstr("module 'socket' not found"));
}

}  // namespace
}  // namespace vornal::brimwire
