/*
 * Calls the functions of mime.core from Lua inside a sandbox and compares their results as text.
 * Eval puts a script in front of each expression that loads the module and defines `ser`, then
 * returns the single string which `ser` makes of all the results. A failed run comes back as text
 * too, so successes and errors can sit in one table. Single calls are covered by that table, while
 * two further tests look at wrapping over several lines and at the memory limit.
 */
#include "brimwire/mimecore/mime_core.h"

#include <memory>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lua.hpp"
#include "pkg/lua/sandbox.h"

namespace vornal::mimecore {
namespace {

using ::testing::HasSubstr;

// Serializes every result of an expression: texts quoted, others by tostring, joined by "|".
constexpr char kSerialize[] = R"lua(
local m = require("mime.core")
local function ser(...)
  local parts = {}
  for i = 1, select("#", ...) do
    local v = select(i, ...)
    parts[#parts + 1] = type(v) == "string" and (string.format("%q", v):gsub("\\\n", "\\n")) or tostring(v)
  end
  return table.concat(parts, "|")
end
)lua";

// GoogleTest makes a new fixture for each test, so a sandbox is shared by the Eval calls of one
// test but not between tests.
class MimeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 16 << 20 is 16,777,216 bytes, which the large Base64 call of the last test has to exceed.
    auto sandbox = lua::Sandbox::Create({.memory_limit = size_t{16} << 20});
    ASSERT_TRUE(sandbox.ok());
    sandbox_ = std::move(sandbox).value();
    // This only enters the loader. The `require` in kSerialize runs it on the first Eval, and
    // later calls find the module in package.loaded.
    sandbox_->Preload("mime.core", Loader);
  }

  // The expression is the last argument of `ser`, so Lua passes on all its results, and
  // select("#") counts the nil ones among them: m.b64('a') becomes "YQ=="|nil.
  std::string Eval(const std::string& expression) {
    lua_State* L = sandbox_->state();
    absl::StatusOr<int> results =
        sandbox_->Run(std::string(kSerialize) + "return ser(" + expression + ")");
    if (!results.ok()) return "error: " + std::string(results.status().message());
    // Copied before lua_settop empties the stack, after which Lua may free the string.
    std::string text = lua_tostring(L, -1);
    lua_settop(L, 0);
    return text;
  }

  std::unique_ptr<lua::Sandbox> sandbox_;
};

// Each case can be followed by hand. In m.wrp(5, 'a\nb\rc', 10) the LF resets the count to 10, 'b'
// and 'c' take one column each and the CR is dropped, which leaves 8.
TEST_F(MimeCoreTest, Functions) {
  const struct {
    const char* name;
    const char* expression;
    // The serialized form, not the raw result: %q writes a CR as \r and `ser` turns a line break
    // into \n, but a tab and UTF-8 bytes appear as they are. That is why some cases are ordinary
    // literals instead of raw ones.
    const char* expected;
  } kCases[] = {
      {"module", "(function() local n = 0 for _ in pairs(m) do n = n + 1 end return n end)()", "8"},
      // Base64, RFC 4648 vectors among them.
      {"b64 abc", "m.b64('abc')", R"("YWJj"|nil)"},
      {"b64 a", "m.b64('a')", R"("YQ=="|nil)"},
      {"b64 empty", "m.b64('')", "nil|nil"},
      {"b64 nil", "m.b64(nil)", "nil|nil"},
      {"b64 split", "m.b64('ab', 'c')", R"("YWJj"|"")"},
      {"b64 atom", "m.b64('ab', '')", R"(""|"ab")"},
      {"b64 f", "m.b64('f')", R"("Zg=="|nil)"},
      {"b64 fo", "m.b64('fo')", R"("Zm8="|nil)"},
      {"b64 foo", "m.b64('foo')", R"("Zm9v"|nil)"},
      {"b64 foob", "m.b64('foob')", R"("Zm9vYg=="|nil)"},
      {"b64 fooba", "m.b64('fooba')", R"("Zm9vYmE="|nil)"},
      {"b64 foobar", "m.b64('foobar')", R"("Zm9vYmFy"|nil)"},
      {"b64 bytes", "m.b64('\\255\\254\\253')", R"("//79"|nil)"},
      {"b64 number", "m.b64(12)", R"("MTI="|nil)"},
      {"b64 table", "m.b64({})", "nil|nil"},
      {"unb64 breaks", "m.unb64('Zm9v\\r\\nYmFy')", R"("foobar"|nil)"},
      {"unb64 spaces", "m.unb64('Zm 9v')", R"("foo"|nil)"},
      {"unb64 one byte", "m.unb64('Zg==')", R"("f"|nil)"},
      {"unb64 two bytes", "m.unb64('Zm8=')", R"("fo"|nil)"},
      {"unb64 incomplete", "m.unb64('Zm9vY')", R"("foo"|nil)"},
      {"unb64 atom", "m.unb64('Zm9vY', '')", R"("foo"|"Y")"},
      {"unb64 split", "m.unb64('Zm9vY', 'mFy')", R"("foobar"|"")"},
      {"unb64 non-ASCII ignored", "m.unb64('Z\\195\\169m9v')", R"("foo"|nil)"},
      {"unb64 empty", "m.unb64('')", "nil|nil"},
      // Quoted-printable.
      {"qp space before break", "m.qp('a \\r\\nb')", R"("a=20\r\nb"|nil)"},
      {"qp equals", "m.qp('=')", R"("=3D"|nil)"},
      {"qp trailing space", "m.qp('a ')", R"("a=20=\r\n"|nil)"},
      {"qp lone CR", "m.qp('a\\rb')", R"("a=0Db"|nil)"},
      {"qp marker", "m.qp('a \\r\\nb', nil, '\\n')", R"("a=20\nb"|nil)"},
      {"qp bytes", "m.qp('\\195\\169')", R"("=C3=A9"|nil)"},
      {"qp atom", "m.qp('ab \\r', '')", R"("ab"|" \r")"},
      {"qp atom completed", "m.qp(' \\r', '\\nx')", R"("=20\r\nx"|"")"},
      {"qp nil", "m.qp()", "nil|nil"},
      {"unqp soft break", "m.unqp('ab=\\r\\ncd')", R"("abcd"|nil)"},
      {"unqp lower-case hex", "m.unqp('=3d=3D')", R"("=="|nil)"},
      {"unqp invalid escape", "m.unqp('=XY=4')", R"("=XY"|nil)"},
      {"unqp lone LF", "m.unqp('a\\nb')", R"("ab"|nil)"},
      {"unqp CR LF", "m.unqp('a\\r\\nb')", R"("a\r\nb"|nil)"},
      {"unqp lone CR", "m.unqp('a\\rb')", R"("ab"|nil)"},
      {"unqp atom", "m.unqp('a=4', '')", R"("a"|"=4")"},
      {"unqp control dropped", "m.unqp('a\\1\\127b\\tc')", "\"ab\tc\"|nil"},
      // Wrapping.
      {"wrp left 0", "m.wrp(0, 'ab')", R"("\r\nab"|74)"},
      {"wrp breaks", "m.wrp(2, 'abc', 2)", R"("ab\r\nc"|1)"},
      {"wrp LF", "m.wrp(5, 'a\\nb\\rc', 10)", R"("a\r\nbc"|8)"},
      {"wrp end open", "m.wrp(5, nil)", R"("\r\n"|76)"},
      {"wrp end closed", "m.wrp(76, nil)", "nil|76"},
      {"wrp bad length", "m.wrp(0, 'x', {})", "error"},
      {"wrp counts characters", "m.wrp(3, '\\195\\169\\195\\169')", "\"\xC3\xA9\xC3\xA9\"|1"},
      {"wrp invalid UTF-8", "m.wrp(76, 'a\\255b')",
       "\"a\xEF\xBF\xBD"
       "b\"|73"},
      {"qpwrp escape kept whole", "m.qpwrp(2, 'a=41')", R"("a=\r\n=41"|73)"},
      {"qpwrp number", "m.qpwrp(76, 12)", R"("12"|74)"},
      {"qpwrp left text", "m.qpwrp('1', 'ab')", R"("=\r\nab"|74)"},
      {"qpwrp end open", "m.qpwrp(70, nil)", R"("=\r\n"|76)"},
      {"qpwrp end closed", "m.qpwrp(76, nil, 76)", "nil|76"},
      // End of line.
      {"eol marker LF", "m.eol(0, 'a\\r\\nb', '\\n')", R"("a\nb"|0)"},
      {"eol lone CR", "m.eol(0, 'a\\rb')", R"("a\r\nb"|0)"},
      {"eol LF CR", "m.eol(0, 'a\\n\\rb')", R"("a\r\nb"|0)"},
      {"eol CR CR", "m.eol(0, 'a\\r\\rb')", R"("a\r\n\r\nb"|0)"},
      {"eol LF LF", "m.eol(0, 'a\\n\\nb')", R"("a\r\n\r\nb"|0)"},
      {"eol context out", "m.eol(0, 'a\\r')", R"("a\r\n"|13)"},
      {"eol context in", "m.eol(13, '\\nb')", R"("b"|0)"},
      {"eol default context", "m.eol(nil, 'x')", R"("x"|0)"},
      {"eol bad context", "m.eol({}, 'x')", "error"},
      {"eol nil", "m.eol(0, nil)", "nil|0"},
      {"eol invalid UTF-8", "m.eol(0, '\\255')", "\"\xEF\xBF\xBD\"|0"},
      // Dot-stuffing.
      {"dot from state 2", "m.dot(2, '.a\\r\\n.b')", R"("..a\r\n..b"|0)"},
      {"dot nil", "m.dot(1, nil)", "nil|1"},
      {"dot after break", "m.dot(0, 'a\\r\\n.')", R"("a\r\n.."|0)"},
      {"dot state text", "m.dot('2', '.')", R"(".."|0)"},
      {"dot state out", "m.dot(0, 'a\\r\\n')", R"("a\r\n"|2)"},
      {"dot invalid UTF-8", "m.dot(0, '\\200')", "\"\xEF\xBF\xBD\"|0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string actual = Eval(c.expression);
    // The word "error" stands for a run that Lua's argument checks stop, such as a table given as
    // the length of wrp; the rest of the message is left open.
    if (std::string(c.expected) == "error") {
      EXPECT_THAT(actual, HasSubstr("bad argument"));
    } else {
      EXPECT_EQ(actual, c.expected);
    }
  }
}

// The text has 100 + 180 + 30 = 310 characters, so it needs several lines, and its 60 escapes in a
// row make line ends fall inside escapes unless qpwrp prevents it.
TEST_F(MimeCoreTest, QpwrpKeepsLinesShortAndEscapesWhole) {
  // The script removes the soft break's '=' and then all complete escapes from each line; a
  // remaining '=' would belong to a split one. Deleting the soft breaks must give back the input.
  EXPECT_EQ(Eval(R"lua((function()
    local text = ("a"):rep(100) .. ("=41"):rep(60) .. ("b"):rep(30)
    local out = m.qpwrp(76, text, 76) .. (m.qpwrp(0, nil, 76) or "")
    local lines = 0
    for line in (out .. "\r\n"):gmatch("(.-)\r\n") do
      lines = lines + 1
      if #line > 76 then return "too long: " .. line end
      local body = line:gsub("=$", "")
      if body:gsub("=%x%x", ""):find("=") then return "split escape: " .. line end
    end
    return lines > 3 and out:gsub("=\r\n", "") == text
  end)())lua"),
            "true");
}

// Results are built in Lua's own buffers, so their size falls under the sandbox's limit.
TEST_F(MimeCoreTest, OutputCountsAgainstTheMemoryCap) {
  // 8,000,000 bytes of input need about 10,700,000 more for the output, together over the limit.
  EXPECT_THAT(Eval("m.b64(string.rep('x', 8e6))"), HasSubstr("not enough memory"));
  // 300,000 bytes make 100,000 atoms of four characters, well within it.
  EXPECT_EQ(Eval("#m.b64(string.rep('x', 3e5))"), "400000");
}

}  // namespace
}  // namespace vornal::mimecore
