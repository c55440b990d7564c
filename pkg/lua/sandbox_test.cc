/*
 * Checks the sandbox from outside by running small scripts and comparing results, statuses and log
 * lines. Many tests go through RunForText, which gives the first result or the error's message as
 * one string, so success and failure are compared the same way. Cases that use up the deadline or
 * the memory each get a new sandbox.
 */
#include "pkg/lua/sandbox.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lua.hpp"
#include "pkg/log/captured_log.h"
#include "pkg/log/log.h"
#include "pkg/lua/limits.h"

namespace vornal::lua {
namespace {

using ::testing::HasSubstr;

std::unique_ptr<Sandbox> NewSandbox(SandboxOptions options = {}) {
  auto sandbox = Sandbox::Create(options);
  EXPECT_TRUE(sandbox.ok()) << sandbox.status();
  return std::move(sandbox).value();
}

// Runs `script` and answers its first result as text ("nil" for none), or the error's text.
std::string RunForText(Sandbox& sandbox, const std::string& script) {
  lua_State* L = sandbox.state();
  // Run leaves its results above the old top: with base 0 and three results in slots 1 to 3,
  // `tostring` lands in slot 4 and the copy of slot 1 in slot 5. On failure Run has already put
  // the top back.
  const int base = lua_gettop(L);
  absl::StatusOr<int> results = sandbox.Run(script);
  if (!results.ok()) return std::string(results.status().message());
  std::string text = "nil";
  if (*results > 0) {
    lua_getglobal(L, "tostring");
    lua_pushvalue(L, base + 1);
    lua_call(L, 1, 1);
    text = lua_tostring(L, -1);
  }
  lua_settop(L, base);
  return text;
}

// The thread a native ran on (the kernel's id: a new thread may be given an ended one's
// pthread_t) and the size of its stack.
struct NativeThread {
  pid_t thread = 0;
  size_t stack_bytes = 0;
};

// A native that records its thread into the NativeThread of its upvalue.
int RecordThread(lua_State* L) {
  // The pointer is a light userdata, which the state does not own, so the record must outlive the
  // state when this native serves as a finaliser.
  auto* record = static_cast<NativeThread*>(lua_touserdata(L, lua_upvalueindex(1)));
  record->thread = gettid();
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &record->stack_bytes);
    pthread_attr_destroy(&attr);
  }
  return 0;
}

// Each expression has to yield nil without raising, since an error's text would not equal "nil".
// So `io.open` also needs `io` itself to be a table, and the getenv cases need `os.getenv` to be
// callable.
TEST(SandboxTest, DangerousFunctionsAreAbsent) {
  const struct {
    const char* name;
    const char* expression;
  } kCases[] = {
      {"dofile", "dofile"},
      {"loadfile", "loadfile"},
      {"io.open", "io.open"},
      {"io.popen", "io.popen"},
      {"os.exit", "os.exit"},
      {"os.execute", "os.execute"},
      {"os.remove", "os.remove"},
      {"require os", "require('os').execute"},
      {"debug", "debug"},
      {"string.dump", "string.dump"},
      {"package.loadlib", "package.loadlib"},
      {"getenv", "os.getenv('HOME')"},
      {"getenv PATH", "os.getenv('PATH')"},
      {"newproxy", "newproxy"},
      {"gcinfo", "gcinfo"},
  };
  auto sandbox = NewSandbox();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunForText(*sandbox, std::string("return ") + c.expression), "nil");
  }
  // The useful part of `os` stays. The `!` asks for UTC, so second 0 falls in 1970 in any time
  // zone.
  EXPECT_EQ(RunForText(*sandbox, "return type(os.time()) .. type(os.clock()) .. os.date('!%Y', 0)"),
            "numbernumber1970");
  EXPECT_EQ(RunForText(*sandbox, "return next(io)"), "nil");
}

TEST(SandboxTest, RequireFindsOnlyPreloadedModules) {
  auto sandbox = NewSandbox();
  EXPECT_THAT(RunForText(*sandbox, "return require('socket')"),
              HasSubstr("module 'socket' not found"));
  sandbox->Preload("greeting", [](lua_State* L) -> int {
    lua_pushliteral(L, "hello");
    return 1;
  });
  EXPECT_EQ(RunForText(*sandbox, "return require('greeting')"), "hello");
}

TEST(SandboxTest, RunAnswersAllResults) {
  auto sandbox = NewSandbox();
  // The nil in the middle counts, so the answer is 3 and the last value is at the top.
  absl::StatusOr<int> results = sandbox->Run("return 1, nil, 'three'");
  ASSERT_TRUE(results.ok()) << results.status();
  EXPECT_EQ(*results, 3);
  EXPECT_STREQ(lua_tostring(sandbox->state(), -1), "three");
  lua_settop(sandbox->state(), 0);
  EXPECT_EQ(sandbox->Run("return +").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(RunForText(*sandbox, "error('no luck')"), HasSubstr("lambda:1: no luck"));
}

// The `__index` function never returns and no deadline is set once Run() has ended, so a lookup
// that honoured it would hang on "missing". The key "ok" is stored in the table and would not
// reach `__index` either way.
TEST(SandboxTest, FieldsAreReadWithoutMetamethods) {
  auto sandbox = NewSandbox({.time_limit = absl::Milliseconds(200)});
  absl::StatusOr<int> results = sandbox->Run(
      "return setmetatable({ok = true}, {__index = function() while true do end end})");
  ASSERT_TRUE(results.ok()) << results.status();
  lua_State* L = sandbox->state();
  sandbox->PushRawField(-1, "ok");
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_pop(L, 1);
  sandbox->PushRawField(-1, "missing");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);
  lua_pushinteger(L, 5);
  sandbox->PushRawField(-1, "ok");
  EXPECT_TRUE(lua_isnil(L, -1));
  lua_settop(L, 0);
}

// The refusal has to hold at each way in: Run(), `loadstring` and `load`. select(2, ...) picks the
// message out of the nil and message pair that the loaders answer.
TEST(SandboxTest, BinaryChunksAreRefused) {
  auto sandbox = NewSandbox();
  absl::StatusOr<int> top = sandbox->Run("\x1bLua\x51");
  EXPECT_EQ(top.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(top.status().message(), "binary chunks are not allowed");
  EXPECT_EQ(RunForText(*sandbox, "return select(2, loadstring('\\27Lua\\81'))"),
            "binary chunks are not allowed");
  // The signature arrives in two pieces, split after `Lu`. table.remove answers nil once the parts
  // are used up, which ends the chunk.
  EXPECT_EQ(RunForText(*sandbox,
                       "local parts = {'\\27Lu', 'a'} "
                       "return select(2, load(function() return table.remove(parts, 1) end))"),
            "binary chunks are not allowed");
  EXPECT_EQ(RunForText(*sandbox, "return loadstring('return 1 + 2')()"), "3");
  EXPECT_EQ(RunForText(*sandbox,
                       "local parts = {'return ', '4'} "
                       "return load(function() return table.remove(parts, 1) end)()"),
            "4");
}

// The scripts try to outlive the deadline by catching its error, by looping in a coroutine or an
// error handler, or by staying inside a native. No instruction hook fires during the one native
// call of the pattern case: forty `a?` before forty `a` match forty letters only when each `a?`
// takes nothing, and greedy choices are tried first.
TEST(SandboxTest, EndlessLoopsEndAtTheDeadline) {
  const struct {
    const char* name;
    const char* script;
  } kCases[] = {
      {"plain", "while true do end"},
      {"coroutine",
       "local co = coroutine.create(function() while true do end end) "
       "return coroutine.resume(co)"},
      {"coroutine.wrap", "pcall(coroutine.wrap(function() while true do end end))"},
      {"pcall in a loop", "while true do pcall(function() while true do end end) end"},
      {"xpcall in a loop",
       "while true do xpcall(function() while true do end end, function(e) return e end) end"},
      {"error handler loops", "xpcall(error, function() while true do end end)"},
      {"pattern", "return (('a'):rep(40)):find(('a?'):rep(40) .. ('a'):rep(40))"},
      {"natives after the deadline",
       "while true do pcall(string.rep, 'x', 10) pcall(tostring, 1) end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sandbox = NewSandbox({.time_limit = absl::Milliseconds(300)});
    const auto start = std::chrono::steady_clock::now();
    absl::StatusOr<int> results = sandbox->Run(c.script);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(results.status().code(), absl::StatusCode::kDeadlineExceeded) << results.status();
    EXPECT_THAT(results.status().message(), HasSubstr("script exceeded its time limit of 300ms"));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1300));
  }
}

// The scripts pass their 16 MiB with 1e9 bytes at once, in many small steps, or with a string that
// doubles to 2^24 bytes in 24 turns. In the pcall case the closure is made outside the pcall, so a
// failed allocation there is not caught.
TEST(SandboxTest, MemoryBombsFailAndTheNextStateWorks) {
  const struct {
    const char* name;
    const char* script;
  } kCases[] = {
      {"string.rep", "return #string.rep('x', 1e9)"},
      {"growing table", "local t = {} for i = 1, 1e9 do t[i] = i end"},
      {"concatenation", "local s = 'x' while true do s = s .. s end"},
      {"behind pcall", "local t = {} while true do pcall(function() t[#t + 1] = {} end) end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sandbox = NewSandbox({.memory_limit = size_t{16} << 20});
    EXPECT_THAT(RunForText(*sandbox, c.script), HasSubstr("not enough memory"));
    // A script gets none of the host's reserve, and after a failure RunForText makes no call of
    // its own that could add to the count.
    EXPECT_LE(sandbox->memory_used(), sandbox->memory_limit());
  }
  auto next = NewSandbox({.memory_limit = size_t{16} << 20});
  EXPECT_EQ(RunForText(*next, "return #string.rep('x', 1000)"), "1000");
}

// The scripts recurse through natives or metamethods, which use the thread's own stack and not
// just the interpreter's. "done" is accepted too, because the pcall and coroutine cases hand up
// whatever the level below answered, be it the result or an error's text.
TEST(SandboxTest, DeepNestingEndsWithAnErrorNotACrash) {
  const struct {
    const char* name;
    const char* script;
  } kCases[] = {
      {"__index",
       "local t = setmetatable({}, {__index = function(t, k) return t[k] end}) "
       "return t.x"},
      {"pcall",
       "local function f(n) if n == 0 then return 'done' end "
       "return select(2, pcall(f, n - 1)) end return f(1000)"},
      {"tostring",
       "local t = setmetatable({}, {}) getmetatable(t).__tostring = "
       "function(x) return tostring(x) end return tostring(t)"},
      {"coroutines",
       "local function f(n) if n == 0 then return 'done' end "
       "return select(2, coroutine.resume(coroutine.create(f), n - 1)) end "
       "return f(1000)"},
      {"gsub", "local function f(s) return (s:gsub('.', f)) end return f('x')"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto sandbox = NewSandbox({.time_limit = absl::Seconds(5)});
    const std::string text = RunForText(*sandbox, c.script);
    EXPECT_THAT(text, ::testing::AnyOf(HasSubstr("stack overflow"), HasSubstr("done"),
                                       HasSubstr("error in error handling")));
  }
  // Up to the limit, nesting answers normally.
  auto sandbox = NewSandbox();
  EXPECT_EQ(RunForText(*sandbox,
                       "local function f(n) if n == 0 then return 'done' end "
                       "return select(2, pcall(f, n - 1)) end return f(150)"),
            "done");
}

// Closing runs the finalisers of native objects, so it takes the large stack too; on the thread
// that ran the state, which lives on, because a thread that ends after a close hands the state's
// freed memory back to the kernel and the next state faults it in again.
TEST(SandboxTest, TheStateClosesOnTheLargeStackThreadThatRanIt) {
  // Declared before the sandbox: the finaliser writes to its record while the state closes.
  NativeThread ran, finalised;
  auto sandbox = NewSandbox();
  lua_State* L = sandbox->state();
  lua_pushlightuserdata(L, &ran);
  lua_pushcclosure(L, &RecordThread, 1);
  lua_setglobal(L, "record");
  lua_newuserdata(L, 1);
  lua_newtable(L);
  lua_pushlightuserdata(L, &finalised);
  lua_pushcclosure(L, &RecordThread, 1);
  lua_setfield(L, -2, "__gc");
  lua_setmetatable(L, -2);
  // The registry reference keeps the userdata from being collected before lua_close, so its
  // finaliser runs on the closing thread.
  luaL_ref(L, LUA_REGISTRYINDEX);
  EXPECT_EQ(RunForText(*sandbox, "record()"), "nil");
  sandbox.reset();
  EXPECT_NE(ran.thread, gettid());
  EXPECT_GE(ran.stack_bytes, kSandboxStackBytes);
  EXPECT_EQ(finalised.thread, ran.thread);
  EXPECT_GE(finalised.stack_bytes, kSandboxStackBytes);
}

TEST(SandboxTest, PrintGoesToTheLog) {
  const log::Level level = log::GetLevel();
  log::SetLevel(log::Level::kDebug);
  log::CapturedLog captured;
  auto sandbox = NewSandbox();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunForText(*sandbox, "print('hello', 1, nil) print(('y'):rep(5000))"), "nil");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  log::SetLevel(level);
  EXPECT_TRUE(captured.Contains("Lambda printed")) << ::testing::PrintToString(captured.Lines());
  // print joins its arguments with tabs, and the log line shows each tab as a backslash and a `t`.
  EXPECT_TRUE(captured.Contains("hello\\t1\\tnil")) << ::testing::PrintToString(captured.Lines());
  // Of the 5000 letters a log line has to hold 4096 in a row and never 4097. `found` keeps the
  // loop from passing when no line had them.
  const std::string longest(4096, 'y');
  bool found = false;
  for (const std::string& line : captured.Lines()) {
    if (line.find(longest) != std::string::npos) {
      found = true;
      EXPECT_EQ(line.find(longest + "y"), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace vornal::lua
