#include "brimwire/socketcore/socket_core.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "brimwire/socketcore/resolver.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lua.hpp"
#include "pkg/lua/sandbox.h"
#include "pkg/util/testing/thread_start_failure.h"

// The system resolver as the scripts reach it, with a stand-in for names under "hang.test.":
// such a lookup does not answer for far longer than any run lasts, as a name server that never
// replies would keep it. Every other name goes to the C library's own resolver.
// Names under "held.test." wait until the test lets them go.
constexpr char kHangingDomain[] = ".hang.test";
constexpr char kHeldDomain[] = ".held.test";
std::mutex held_lookups_mu;
std::condition_variable held_lookups_cv;
bool held_lookups_released = false;
extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
  if (node != nullptr && absl::EndsWith(node, kHangingDomain)) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return EAI_AGAIN;
  }
  if (node != nullptr && absl::EndsWith(node, kHeldDomain)) {
    std::unique_lock<std::mutex> lock(held_lookups_mu);
    held_lookups_cv.wait(lock, [] { return held_lookups_released; });
    return EAI_AGAIN;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto system_lookup = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return system_lookup(node, service, hints, result);
}

namespace vornal::socketcore {
namespace {

using ::testing::HasSubstr;

// A TCP peer on a free loopback port for one connection: it sends scripted bytes with pauses,
// closes or half-closes on cue, and records what arrives until the other side closes.
class ScriptedPeer {
 public:
  struct Step {
    enum Kind { kSend, kPauseMs, kClose, kShutdownWrite } kind;
    std::string data;
    int ms = 0;
  };

  explicit ScriptedPeer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listen_fd_, 4) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  int port() const { return port_; }
  // Waits (up to 5 s) until the other side closed; answers whether it did.
  bool WaitForEof() {
    for (int i = 0; i < 500 && !eof_; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return eof_;
  }
  std::string Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    if (!WaitReadable(listen_fd_)) return;
    const int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    for (const Step& step : steps_) {
      switch (step.kind) {
        case Step::kSend:
          (void)!write(fd, step.data.data(), step.data.size());
          break;
        case Step::kPauseMs:
          std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
          break;
        case Step::kClose:
          ::close(fd);
          return;
        case Step::kShutdownWrite:
          shutdown(fd, SHUT_WR);
          break;
      }
    }
    char buffer[4096];
    while (WaitReadable(fd)) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) {
        eof_ = true;
        break;
      }
      std::lock_guard<std::mutex> lock(mu_);
      received_.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
  }

  const std::vector<Step> steps_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> eof_{false};
  std::mutex mu_;
  std::string received_;
};

using Step = ScriptedPeer::Step;

constexpr char kPrelude[] = R"lua(
local s = require("socket.core")
local function ser(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[#parts + 1] = type(v) == "string" and (string.format("%q", v):gsub("\\\n", "\\n"))
                        or tostring(v)
  end
  return table.concat(parts, "|")
end
local function pack(...) return {n = select("#", ...), ...} end
local function all(t) return ser(unpack(t, 1, t.n)) end
)lua";

std::string RunScript(const std::string& body, int port,
                      lua::SandboxOptions options = {.allow_private_addresses = true}) {
  auto sandbox = lua::Sandbox::Create(options);
  if (!sandbox.ok()) return "no sandbox";
  (*sandbox)->Preload("socket.core", Loader);
  const std::string script =
      std::string(kPrelude) + "local port = " + std::to_string(port) + "\n" + body;
  absl::StatusOr<int> results = (*sandbox)->Run(script);
  if (!results.ok()) return "error: " + std::string(results.status().message());
  if (*results == 0) return "";
  const char* text = lua_tostring((*sandbox)->state(), -*results);
  return text == nullptr ? "(not a string)" : text;
}

int OpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dir != nullptr && readdir(dir) != nullptr) count++;
  if (dir != nullptr) closedir(dir);
  return count;
}

// A port on which nothing listens.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(SocketCoreTest, ReceivePatterns) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* body;
    const char* expected;
  } kCases[] = {
      {"count then closed",
       {{Step::kSend, "abc", 0}, {Step::kClose, ""}},
       "local c = s.connect('127.0.0.1', port) "
       "return all(pack(c:receive(5))) .. ';' .. all(pack(c:receive(5)))",
       R"("abc";nil|"closed"|"")"},
      {"count across pauses",
       {{Step::kSend, "ab", 0}, {Step::kPauseMs, "", 50}, {Step::kSend, "cd", 0}},
       "local c = s.connect('127.0.0.1', port) return all(pack(c:receive(3), c:receive(1)))",
       R"("abc"|"d")"},
      {"count 0",
       {{Step::kSend, "abc", 0}},
       "return all(pack(s.connect('127.0.0.1', port):receive(0)))",
       R"("")"},
      {"line CR LF",
       {{Step::kSend, "abc\r\n", 0}},
       "return all(pack(s.connect('127.0.0.1', port):receive()))",
       R"("abc")"},
      {"line with CR inside",
       {{Step::kSend, "a\rb\n", 0}},
       "return all(pack(s.connect('127.0.0.1', port):receive('*l')))",
       R"("a\rb")"},
      {"lines",
       {{Step::kSend, "one\ntwo\r\nthree", 0}, {Step::kClose, ""}},
       "local c = s.connect('127.0.0.1', port) "
       "return all(pack(c:receive(), c:receive(), c:receive(), c:receive()))",
       R"("one"|"two"|"three"|nil)"},
      {"line at EOF",
       {{Step::kClose, ""}},
       "return all(pack(s.connect('127.0.0.1', port):receive()))",
       R"(nil|"EOF")"},
      {"all",
       {{Step::kSend, "hello", 0},
        {Step::kPauseMs, "", 30},
        {Step::kSend, " world", 0},
        {Step::kClose, ""}},
       "local c = s.connect('127.0.0.1', port) return all(pack(c:receive('*a'), c:receive('*a')))",
       R"("hello world"|"")"},
      {"all after half-close",
       {{Step::kSend, "x", 0}, {Step::kShutdownWrite, ""}},
       "local c = s.connect('127.0.0.1', port) return all(pack(c:receive('*a')))",
       R"("x")"},
      {"*L",
       {},
       "return select(2, pcall(s.connect('127.0.0.1', port).receive, "
       "s.connect('127.0.0.1', port), '*L'))",
       "client:receive() not implemented yet"},
      {"table pattern",
       {},
       "local c = s.connect('127.0.0.1', port) "
       "return select(2, pcall(c.receive, c, {}))",
       "client:receive() not implemented yet"},
      {"after close",
       {{Step::kSend, "abc", 0}},
       "local c = s.connect('127.0.0.1', port) c:receive(1) c:close() "
       "return all(pack(c:receive(2))) .. ';' .. all(pack(c:receive(1))) .. ';' .. "
       "all(pack(c:send('x'))) .. ';' .. all(pack(pcall(c.close, c)))",
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.steps);
    const std::string actual = RunScript(c.body, peer.port());
    if (std::string(c.name) == "after close") {
      // What the reader held, then the connection's error; a second close raises.
      EXPECT_THAT(actual, HasSubstr(R"("bc";nil|"use of closed network connection";nil|)"));
      EXPECT_THAT(actual, HasSubstr("false|"));
    } else {
      EXPECT_THAT(actual, HasSubstr(c.expected));
    }
  }
}

TEST(SocketCoreTest, TimeoutThenSendFails) {
  ScriptedPeer peer({});
  const std::string actual = RunScript(
      "local c = s.connect('127.0.0.1', port) c:settimeout(0.5) local t0 = s.gettime() "
      "local r = pack(c:receive(1)) local elapsed = s.gettime() - t0 "
      "return all(r) .. ';' .. all(pack(c:send('x'))) .. ';' .. "
      "tostring(elapsed > 0.45 and elapsed < 1)",
      peer.port());
  EXPECT_EQ(actual, R"(nil|"timeout";nil|"timeout";true)");
}

TEST(SocketCoreTest, Send) {
  ScriptedPeer peer({});
  const std::string actual = RunScript(
      "local c = s.connect('127.0.0.1', port) "
      "return all(pack(c:send('hello'), c:send('hello', 2), c:send('hello', 2, 4), "
      "c:send(42), c:send(nil), pcall(c.send, c, 'hello', 1, 7))) .. ';' .. "
      "tostring((pcall(c.send, c, 'hello', 0))) .. tostring((pcall(c.send, c, 'hello', 3, 2)))",
      peer.port());
  // Each of the three refusals: j past the end, i before the start, i after j.
  EXPECT_EQ(actual,
            "5|4|2|2|0|false|\"client:send(): positions 1 and 7 outside 1 to 6\";falsefalse");
  EXPECT_TRUE(peer.WaitForEof());
  EXPECT_EQ(peer.Received(), "helloelloel42");
}

TEST(SocketCoreTest, ModuleFunctions) {
  const struct {
    const char* name;
    const char* body;
    const char* expected;
  } kCases[] = {
      {"fields", "return ser(s._VERSION, s._DEBUG, type(s.dns.getaddrinfo))",
       R"("0.0.0"|false|"function")"},
      {"select timeout",
       "local t0 = s.gettime() local r = s.select(nil, nil, 0.1) "
       "return ser(r, s.gettime() - t0 >= 0.09)",
       R"("timeout"|true)"},
      {"select table", "return select(2, pcall(s.select, {}, nil, 1))",
       "socket.select(recvt,sendt,timeout) not implemented yet"},
      {"select no timeout", "return select(2, pcall(s.select))",
       "Malformed timeout in call to socket.select(?,?,timeout)"},
      {"sleep text", "return select(2, pcall(s.sleep, '1'))",
       "Malformed timeout in call to socket.sleep(time)"},
      {"sleep",
       "local t0 = s.gettime() s.sleep(0.05) s.sleep(-1) "
       "return tostring(s.gettime() - t0 >= 0.045)",
       "true"},
      {"skip 1", "return ser(s.skip(1, 'a', 'b', 'c'))", R"("b"|"c")"},
      {"skip 5", "return tostring(select('#', s.skip(5, 'a')))", "0"},
      {"skip text", "return ser(s.skip('1', 'a', 'b'))", R"("b")"},
      {"skip negative", "return ser(s.skip(-1, 'a'))", R"(-1|"a")"},
      {"skip other", "return ser(s.skip({}, 'a', 'b'))", R"("a"|"b")"},
      {"skip NaN", "return ser(s.skip(0 / 0, 'a', 'b'))", R"("a"|"b")"},
      {"udp", "return select(2, pcall(s.udp))", "socket.udp() not implemented yet"},
      {"tohostname", "return select(2, pcall(s.dns.tohostname, '1.2.3.4'))",
       "socket.dns.tohostname(address) not implemented yet"},
      {"gethostname", "return type(s.dns.gethostname())", "string"},
      {"getaddrinfo localhost",
       "local t = s.dns.getaddrinfo('localhost') local ok = #t > 0 "
       "for _, e in ipairs(t) do ok = ok and e.family == 'inet' and e.addr ~= '::1' end "
       "return tostring(ok)",
       "true"},
      {"getaddrinfo empty", "return tostring(select('#', s.dns.getaddrinfo('')))", "0"},
      {"getaddrinfo literal", "return s.dns.getaddrinfo('10.1.2.3')[1].addr", "10.1.2.3"},
      {"getaddrinfo failure", "return select(2, pcall(s.dns.getaddrinfo, 'no-such-host.invalid'))",
       "lookup no-such-host.invalid"},
      {"toip", "return s.dns.toip('127.0.0.1')", "127.0.0.1"},
      {"toip nil", "return tostring((pcall(s.dns.toip)))", "false"},
      {"metatables are closed to scripts",
       "local m = s.tcp() "
       "return ser(getmetatable(m), getmetatable(s.tcp4()), type(m.bind), m.accept, "
       "(pcall(setmetatable, m, {})))",
       "false|false|\"function\"|nil|false"},
      {"master close", "return tostring(select('#', s.tcp():close()))", "0"},
      {"master missing method",
       "local m = s.tcp6() return select(2, pcall(function() return m:accept() end))",
       "attempt to call method 'accept'"},
      {"bind and setoption",
       "local m = s.tcp4() return ser(m:bind('127.0.0.1', 0), "
       "select('#', m:setoption('reuseaddr', true)), m:listen(5))",
       "1|0|1"},
      {"listen failure",
       "local m = s.tcp() m:bind('127.0.0.1', 'nope') "
       "return all(pack(m:listen()))",
       "nil|"},
      {"bind needs text", "return select(2, pcall(s.tcp().bind, s.tcp(), {}))", "bad argument #2"},
      {"wrong userdata",
       "local m = s.tcp() local cm = {} "
       "return select(2, pcall(s.connect, nil))",
       "bad argument #1"},
      {"userdata expected", "return select(2, pcall(s.tcp().bind, 5, 'x'))",
       "userdata expected, got number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(RunScript(c.body, 0), HasSubstr(c.expected));
  }
}

TEST(SocketCoreTest, Masters) {
  ScriptedPeer peer({{Step::kSend, "hi\n", 0}});
  const int refused = ClosedPort();
  const std::string actual = RunScript(
      "local m = s.tcp() m:settimeout(2) "
      "local r1 = pack(m:connect('127.0.0.1', " +
          std::to_string(refused) +
          ")) "
          "local c = m:connect('127.0.0.1', port) "
          "local line = c:receive() "
          "local _, e = pcall(c.getpeername, c) "
          "local _, wrong = pcall(c.receive, s.tcp()) "
          "local _, not_master = pcall(s.tcp().bind, c, 'x') "
          "return ser(r1[1], r1[2]:find('refused') ~= nil, rawequal(c, m), line, e, wrong, "
          "not_master)",
      peer.port());
  EXPECT_THAT(actual,
              HasSubstr(R"(nil|true|true|"hi"|"client:getpeername() not implemented yet")"));
  EXPECT_THAT(actual, HasSubstr("client:getpeername() not implemented yet"));
  EXPECT_THAT(actual, HasSubstr("client expected"));
  EXPECT_THAT(actual, HasSubstr("master expected"));
}

// The registry's metatables are the objects' own, and they hold the methods and the field
// that closes them to scripts, nothing else: no __gc, no __tostring.
TEST(SocketCoreTest, MetatablesHoldOnlyTheMethodsAndTheirLock) {
  auto sandbox = lua::Sandbox::Create({.allow_private_addresses = true});
  ASSERT_TRUE(sandbox.ok());
  (*sandbox)->Preload("socket.core", Loader);
  ASSERT_TRUE((*sandbox)->Run("local s = require('socket.core') return s.tcp()").ok());
  lua_State* L = (*sandbox)->state();
  for (const char* type : {"tcp{client}", "tcp{master}"}) {
    SCOPED_TRACE(type);
    luaL_getmetatable(L, type);
    ASSERT_TRUE(lua_istable(L, -1));
    int fields = 0;
    for (lua_pushnil(L); lua_next(L, -2) != 0; lua_pop(L, 1)) ++fields;
    EXPECT_EQ(fields, 2);
    lua_getfield(L, -1, "__metatable");
    EXPECT_EQ(lua_type(L, -1), LUA_TBOOLEAN);
    lua_pop(L, 1);
    lua_getfield(L, -1, "__index");
    EXPECT_TRUE(lua_istable(L, -1));
    lua_pop(L, 2);
  }
  ASSERT_TRUE(lua_getmetatable(L, -1));
  luaL_getmetatable(L, "tcp{master}");
  EXPECT_TRUE(lua_rawequal(L, -1, -2));
  lua_settop(L, 0);
}

// A master with a time-out of centuries waits for its connect until the run's deadline: the
// connect deadline saturates instead of wrapping into the past (an instant "i/o timeout"). The
// listener's queue is full, so that connects to it hang.
TEST(SocketCoreTest, HugeTimeOutsDoNotWrap) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string actual = RunScript(
      "local held = {} "
      "for i = 1, 4 do local m = s.tcp() m:settimeout(0.1) held[i] = m:connect('127.0.0.1', port) "
      "end "
      "local m = s.tcp() m:settimeout(1e10) return select(2, m:connect('127.0.0.1', port))",
      ntohs(address.sin_port),
      {.time_limit = absl::Milliseconds(1500), .allow_private_addresses = true});
  ::close(listener);
  EXPECT_THAT(actual, HasSubstr("script exceeded its time limit of 1.5s"));
}

TEST(SocketCoreTest, DescriptorsAreCappedPerState) {
  const int before = OpenDescriptors();
  {
    ScriptedPeer peer({});
    const std::string actual = RunScript(
        "local c = s.connect('127.0.0.1', port) local n = 1 "
        "local ok, e = pcall(function() while true do c:getfd() n = n + 1 end end) "
        "local m = s.tcp() m:bind('127.0.0.1', 0) "
        "return n .. ' ' .. e .. ';' .. select(2, pcall(m.listen, m))",
        peer.port());
    EXPECT_THAT(actual, ::testing::StartsWith("64 "));
    EXPECT_THAT(actual, ::testing::EndsWith(
                            ": too many open descriptors: a script may hold at most 64;too many "
                            "open descriptors: a script may hold at most 64"));
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SocketCoreTest, NetworkPolicy) {
  ScriptedPeer peer({});
  for (const char* address : {"127.0.0.1", "localhost", "::ffff:127.0.0.1", "10.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunScript(std::string("return all(pack(s.connect('") + address +
                            "', port))) .. ';' .. "
                            "all(pack(s.tcp():connect('" +
                            address + "', port)))",
                        peer.port(), {}),
              "nil|\"connections to loopback, link-local and private addresses are not "
              "allowed\";nil|\"connections to loopback, link-local and private addresses are "
              "not allowed\"");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
  EXPECT_EQ(RunScript("return ser(s.connect('127.0.0.1', port) ~= nil)", peer.port(),
                      {.allow_private_addresses = true}),
            "true");
  // Listening is not restricted.
  EXPECT_EQ(RunScript("local m = s.tcp() m:bind('127.0.0.1', 0) return ser(m:listen())", 0, {}),
            "1");
}

TEST(SocketCoreTest, DescriptorsCloseWithTheState) {
  const int before = OpenDescriptors();
  {
    ScriptedPeer peer({});
    EXPECT_EQ(RunScript("local c = s.connect('127.0.0.1', port) local fd = c:getfd() "
                        "local m = s.tcp() m:bind('127.0.0.1', 0) m:listen() "
                        "return ser(type(fd))",
                        peer.port()),
              "\"number\"");
    EXPECT_TRUE(peer.WaitForEof());
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SocketCoreTest, WaitsEndAtTheRunsDeadline) {
  const struct {
    const char* name;
    const char* body;
  } kCases[] = {
      {"receive all", "s.connect('127.0.0.1', port):receive('*a')"},
      {"receive count", "s.connect('127.0.0.1', port):receive(1e12)"},
      {"receive line with own time-out",
       "local c = s.connect('127.0.0.1', port) "
       "c:settimeout(100) c:receive()"},
      {"sleep", "s.sleep(1e9)"},
      {"select", "s.select(nil, nil, 1e9)"},
      {"behind pcall", "pcall(s.sleep, 1e9) while true do end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer({{Step::kSend, "partial", 0}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(RunScript(c.body, peer.port(),
                          {.time_limit = absl::Milliseconds(300), .allow_private_addresses = true}),
                HasSubstr("script exceeded its time limit of 300ms"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  }
}

// Every lookup of a name is bounded by the run's deadline: a resolver that does not answer
// ends the run at its deadline with the deadline's error, not with the lookup's.
TEST(SocketCoreTest, LookupsEndAtTheRunsDeadline) {
  const struct {
    const char* name;
    const char* body;
  } kCases[] = {
      {"listen", "local m = s.tcp() m:bind('listen.hang.test', 0) return all(pack(m:listen()))"},
      {"connect", "return all(pack(s.connect('connect.hang.test', 80)))"},
      {"toip", "return all(pack(s.dns.toip('toip.hang.test')))"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(RunScript(c.body, 0,
                          {.time_limit = absl::Milliseconds(300), .allow_private_addresses = true}),
                HasSubstr("script exceeded its time limit of 300ms"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  }
}

// A lookup runs on a thread of its own so that the run's deadline can cut it. At the system's
// limit on threads it fails at once: resolving on the run's own thread would wait as long as
// the name server does.
TEST(SocketCoreTest, ALookupWithoutAThreadFailsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  const int64_t deadline_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  (start + std::chrono::seconds(10)).time_since_epoch())
                                  .count();
  Resolved resolved;
  {
    const util::testing::ThreadStartFailure no_threads;
    resolved = Resolve("refused.hang.test", "80", deadline_ns, false);
  }
  EXPECT_FALSE(resolved.cut);
  EXPECT_EQ(resolved.code, EAI_AGAIN);
  EXPECT_EQ(resolved.error, "no thread could be started for the name lookup: try again later");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Runs whose lookups a name server never answers end at their time limits, each leaving its
// lookup's thread behind: past the bound, a run's lookup is refused at once, and once the
// abandoned lookups end, lookups work again.
TEST(SocketCoreTest, AbandonedLookupsHoldAtMostTheBoundOfThreads) {
  struct Release {
    ~Release() {
      const std::lock_guard<std::mutex> lock(held_lookups_mu);
      held_lookups_released = true;
      held_lookups_cv.notify_all();
    }
  };
  std::optional<Release> release(std::in_place);
  const lua::SandboxOptions short_run = {.time_limit = absl::Milliseconds(100),
                                         .allow_private_addresses = true};
  int cut = 0;
  std::string refused;
  for (int i = 0; i <= kMaxLookupThreads && refused.empty(); ++i) {
    const std::string out = RunScript(
        "return all(pack(s.dns.toip('run" + std::to_string(i) + ".held.test')))", 0, short_run);
    if (absl::StrContains(out, "script exceeded its time limit")) {
      ++cut;
    } else {
      refused = out;
    }
  }
  // Fewer when lookups of other tests still hang.
  EXPECT_LE(cut, kMaxLookupThreads);
  EXPECT_THAT(refused, HasSubstr("too many name lookups at once: try again later"));

  release.reset();
  std::string answer;
  for (int i = 0; i < 700 && answer != "127.0.0.1"; ++i) {
    answer = RunScript("return s.dns.toip('127.0.0.1')", 0);
    if (answer != "127.0.0.1") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answer, "127.0.0.1");
}

}  // namespace
}  // namespace vornal::socketcore
