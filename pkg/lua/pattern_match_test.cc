/*
 * Holds the pattern functions to the answers of the interpreter's own library and checks that
 * costly patterns and native calls end in an error soon after the time limit. RunDifferential runs
 * one script in a plain state, with or without our functions in the string table, and the first
 * test compares the two outputs entry by entry. The other tests go through Sandbox, whose Run
 * reports a raised error as a status.
 */
#include "pkg/lua/pattern_match.h"

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lua.hpp"
#include "pkg/lua/sandbox.h"
#include "pkg/lua/string_patterns.h"

namespace vornal::lua {
namespace {

using ::testing::AnyOf;
using ::testing::HasSubstr;

// Calls every string function over a table of subjects, patterns and replacements and writes
// one line per call: its arguments and what it answered or raised.
constexpr char kDifferentialScript[] = R"lua(
local subjects = {
  "", "a", "aaa", "hello world", "  key = value  ", "THE (quick) fox", "a.b.c", "x=1, y=22, z=333",
  "[[nested [brackets] here]]", "f(a(b)c)d", "tab\there\nnew line", "caf\195\169 \0 nul", "%d%%",
  "one two  three", "2024-01-31T12:34:56Z", "aXbXc", "THE END.",
}
local patterns = {
  "", "a", "^a", "a$", "^$", ".", "..", "%a+", "%A+", "%d+", "%D", "%l+", "%u+", "%w+", "%W",
  "%s+", "%S+", "%p", "%P+", "%c", "%x+", "%z", "[aeiou]", "[^aeiou]+", "[a-f]+", "[%a%d]+",
  "[%]]", "[]]", "[^]]+", "[a-]", "[-a]+", "a*", "a-", "a?", ".-", ".-$", "^.-o", "(a)", "(a*)",
  "()", "()a()", "(h)(e)", "((l)(l))", "(%w+)%s*=%s*(%w+)", "(.)%1", "(%a)(%a)%2%1", "%bxy",
  "%b()", "%b[]", "%f[%w]%w+", "%f[%W]", "%f[%a]", "^(%s*).-(%s*)$", "[%.]", "%.", "a.-c",
  "%d%d?%d?", "x=(%d+)", "%((%a+)%)", "[%s%p]+", "$", "^", "^^", "a$b", "%$", "%%", "[^%s]+",
  "(", ")", "%", "[a", "[^", "%1", "(()", "%b", "%bx", "%f", "%fa", "(%1)", "((a)%2)",
  "(a)%2", "[%w_]+", ".?.?.?$", "(.-)X", "^(%a+)", "(%d+)-(%d+)-(%d+)T", "\0", "[\0-\31]",
}
local inits = {1, 3, -2, 0, 100}
local replacements = {"<%0>", "%1-%1", "%%", "%2", "x%", "[%a]", 7}
local out = {}
local function serialize(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[#parts + 1] = type(v) .. ":" .. string.format("%q", tostring(v))
  end
  return table.concat(parts, ",")
end
local function run(label, f, ...)
  out[#out + 1] = label .. " => " .. serialize(pcall(f, ...))
end
for _, s in ipairs(subjects) do
  for _, p in ipairs(patterns) do
    local label = string.format("%q %q", s, p)
    for _, init in ipairs(inits) do
      run("find " .. init .. " " .. label, string.find, s, p, init)
      run("match " .. init .. " " .. label, string.match, s, p, init)
    end
    run("find plain " .. label, string.find, s, p, 1, true)
    for _, r in ipairs(replacements) do
      run("gsub " .. tostring(r) .. " " .. label, string.gsub, s, p, r)
    end
    run("gsub max 2 " .. label, string.gsub, s, p, "#", 2)
    run("gsub function " .. label, string.gsub, s, p, function(a, b)
      if a == "l" then return false end
      return "{" .. tostring(a) .. "|" .. tostring(b) .. "}"
    end)
    run("gsub table " .. label, string.gsub, s, p, {a = "A", e = 5, o = false, h = {}})
    run("gmatch " .. label, function()
      local got = {}
      for a, b in string.gmatch(s, p) do
        got[#got + 1] = tostring(a) .. "|" .. tostring(b)
        if #got > 40 then break end
      end
      return table.concat(got, ";")
    end)
  end
end
run("find no args", string.find)
run("gsub bad repl", string.gsub, "abc", "b", true)
run("gsub bad type", string.gsub, "abc", "b", function() return {} end)
run("number subject", string.find, 12345, 34)
run("number pattern", string.gsub, 1e3, 0, 9)
run("method", function() return ("abc"):gsub("b", "%%%0") end)
run("too many captures", string.find, ("a"):rep(40), ("(a)"):rep(33))
run("32 captures", string.find, ("a"):rep(40), ("(a)"):rep(32))
-- Many failed attempts, then matches with captures: the capture trail starts afresh each time.
run("trail find", string.find, ("x"):rep(300) .. "ab", "(a)(b)")
run("trail gsub", string.gsub, ("ab"):rep(300), "(a)(b?)", "%2%1")
run("trail gmatch", function()
  local n = 0
  for a, b in (("x"):rep(100) .. "ab"):rep(5):gmatch("(a)(b)") do n = n + #a + #b end
  return n
end)
return table.concat(out, "\n")
)lua";

// Answers the script's output split at newlines, or an empty list after a reported failure. A
// quoted newline is still a newline, so a call on a subject that holds one covers several entries.
std::vector<std::string> RunDifferential(bool ours) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  if (ours) {
    lua_getglobal(L, "string");
    RegisterPatternFunctions(L);
    // Removes the string table, counting on the registration to leave the stack height as it was.
    lua_pop(L, 1);
  }
  std::vector<std::string> lines;
  // Loading and running both leave their error message on top of the stack, so one branch reports
  // either.
  if (luaL_loadstring(L, kDifferentialScript) != 0 || lua_pcall(L, 0, 1, 0) != 0) {
    ADD_FAILURE() << lua_tostring(L, -1);
  } else {
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    // The text belongs to the state, so it is copied into the lines before lua_close frees it.
    lines = absl::StrSplit(std::string(text, length), '\n');
  }
  lua_close(L);
  return lines;
}

TEST(PatternMatchTest, AgreesWithTheInterpretersLibrary) {
  const std::vector<std::string> expected = RunDifferential(false);
  const std::vector<std::string> actual = RunDifferential(true);
  // Fatal on a mismatch, because the loop below indexes both lists by the length of one.
  ASSERT_EQ(actual.size(), expected.size());
  // The script makes 22 calls for each pair of subject and pattern, far more than this in total.
  // The floor keeps two empty or truncated outputs from passing as agreement.
  EXPECT_GT(expected.size(), 10000u);
  int differences = 0;
  // Stops after 20 differences, since one wrong rule can show up in thousands of calls.
  for (size_t i = 0; i < expected.size() && differences < 20; ++i) {
    if (actual[i] != expected[i]) {
      ++differences;
      ADD_FAILURE() << "expected: " << expected[i] << "\n  actual: " << actual[i];
    }
  }
}

TEST(PatternMatchTest, PathologicalPatternsStopAtTheLimit) {
  // With 40 `a?` before 40 `a` on 40 characters, only leaving every optional item empty matches,
  // and that is tried last, after about 2^40 combinations. The deep cases save one choice point
  // per item and pass the limit of 20000 instead. In the back-reference case each shorter `(.*)`
  // brings another comparison, of up to about a megabyte, which is why work is charged by size and
  // not just by item.
  const struct {
    const char* name;
    const char* script;
  } kCases[] = {
      {"optional items", "return (('a'):rep(40)):find(('a?'):rep(40) .. ('a'):rep(40))"},
      {"optional items in match", "return (('a'):rep(40)):match(('a?'):rep(40) .. ('a'):rep(40))"},
      {"optional items in gsub",
       "return (('a'):rep(40)):gsub(('a?'):rep(40) .. ('a'):rep(40), '')"},
      {"optional items in gmatch",
       "for x in (('a'):rep(40)):gmatch(('a?'):rep(40) .. ('a'):rep(40)) do end"},
      {"lazy chain", "return (('a'):rep(2000)):find(('.-'):rep(12) .. 'x')"},
      {"greedy chain", "return (('ab'):rep(2000)):find(('.*'):rep(10) .. 'x')"},
      {"deep", "return (('a'):rep(100000)):find(('a?'):rep(100000))"},
      {"deep lazy", "return (('a'):rep(30000)):find(('a-'):rep(30000) .. '$')"},
      // Native calls that do much per step: each must meet the deadline within 100 ms or so.
      {"plain find at size",
       "local h, n = ('a'):rep(2 ^ 22), ('a'):rep(2 ^ 21) .. 'b' "
       "while true do h:find(n, 1, true) end"},
      {"back-reference", "local s = ('a'):rep(2 ^ 21) .. 'b' return s:find('(.*)%1$')"},
      {"long class",
       "local p = '[' .. ('b'):rep(2 ^ 22) .. ']*c' return (('a'):rep(5000)):find(p)"},
      {"string.rep", "string.rep('', 2 ^ 31 - 1) while true do end"},
      {"sort",
       "local t = {} for i = 1, 300000 do t[i] = (i * 7919) % 300007 end "
       "while true do table.sort(t) end"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so that nothing a stopped script left behind reaches the next
    // one.
    auto sandbox = Sandbox::Create({.time_limit = absl::Milliseconds(500)});
    ASSERT_TRUE(sandbox.ok());
    // Taken after the sandbox is made, so the measured time covers the run alone.
    const auto start = std::chrono::steady_clock::now();
    absl::StatusOr<int> results = (*sandbox)->Run(c.script);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(results.ok());
    // Which bound is met first depends on the pattern, so either message will do; any other error,
    // such as a malformed pattern, fails the case.
    EXPECT_THAT(results.status().message(),
                AnyOf(HasSubstr("script exceeded its time limit of 500ms"),
                      HasSubstr("pattern too complex")));
    // Allows one second past the limit. A native call that went on much longer without looking at
    // the deadline would fail here even though its error text is right.
    EXPECT_LT(elapsed, std::chrono::milliseconds(1500));
  }
}

// Guards the other side of the depth bound. Each of the 5000 `a?` takes its `a` and leaves a
// choice point that stays until the match ends, so the stack grows from 32 entries to 8192, well
// under the limit, and the entries must survive each move to a larger block.
TEST(PatternMatchTest, OrdinaryLongPatternsStillMatch) {
  auto sandbox = Sandbox::Create();
  ASSERT_TRUE(sandbox.ok());
  absl::StatusOr<int> results =
      (*sandbox)->Run("return (('ab'):rep(5000)):find(('a?b'):rep(5000) .. '$')");
  ASSERT_TRUE(results.ok()) << results.status();
  // find answers the start and then the end, so the top of the stack is the end: 5000 times two
  // bytes.
  EXPECT_EQ(lua_tointeger((*sandbox)->state(), -1), 10000);
}

}  // namespace
}  // namespace vornal::lua
