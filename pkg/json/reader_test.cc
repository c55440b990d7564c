/*
 * Exercises the JSON reader through its public functions: whole-text and first-value parsing, the
 * wording of errors, the two nesting bounds, number conversion and member-name matching. Tables of
 * cases drive the broader checks, with SCOPED_TRACE naming the failing row. The error tests treat
 * the message as part of the contract, since clients see it: it must give a position and must not
 * quote the input.
 */
#include "pkg/json/reader.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::json {
namespace {

TEST(ReaderTest, ParseAndParseFirst) {
  struct Case {
    const char* name;
    std::string input;
    bool whole_ok;
    bool first_ok;
    const char* value;  // compact nlohmann dump when it parses
  };
  // The two flags differ only where a complete value is followed by more text: "[1,2]xyz" fails as
  // a whole but yields [1,2] as a first value. Blank input holds no value, so both calls fail, and
  // 1e400 is beyond a double's range and is refused rather than read as infinity.
  const Case cases[] = {
      {"object", R"( {"a":1} )", true, true, R"({"a":1})"},
      {"trailing value", R"({"a":1} {"b":2})", false, true, R"({"a":1})"},
      {"trailing junk", "[1,2]xyz", false, true, "[1,2]"},
      {"scalar", "\"x\"", true, true, "\"x\""},
      {"empty", "", false, false, nullptr},
      {"blank", "  \n", false, false, nullptr},
      {"truncated", R"({"a":)", false, false, nullptr},
      {"bad literal", "{x}", false, false, nullptr},
      {"invalid utf-8 becomes U+FFFD", "\"a\xFF\"", true, true, "\"a\xEF\xBF\xBD\""},
      {"number overflow", "1e400", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<nlohmann::json> whole = Parse(c.input);
    absl::StatusOr<nlohmann::json> first = ParseFirst(c.input);
    EXPECT_EQ(whole.ok(), c.whole_ok);
    // ASSERT ends the test on a mismatch, because first->dump() below needs a value to be present.
    ASSERT_EQ(first.ok(), c.first_ok);
    if (first.ok()) {
      EXPECT_EQ(first->dump(), c.value);
    } else {
      EXPECT_EQ(first.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(std::string(first.status().message()).rfind("json: ", 0), 0u);
    }
  }
}

TEST(ReaderTest, ErrorTextNamesThePosition) {
  absl::StatusOr<nlohmann::json> v = Parse("{\"a\":tru}");
  ASSERT_FALSE(v.ok());
  EXPECT_NE(std::string(v.status().message()).find("line 1, column"), std::string::npos)
      << v.status();
  // nlohmann starts its exception texts with this tag, so finding it would mean the library's own
  // message reached the client.
  EXPECT_EQ(std::string(v.status().message()).find("[json.exception"), std::string::npos);
}

// What was read of a bad token (a password cut short, a mistyped literal) is never repeated.
TEST(ReaderTest, ErrorTextLeavesOutTheTokenRead) {
  struct Case {
    const char* name;
    std::string text;
    const char* secret;
  };
  const Case kCases[] = {
      {"unterminated string", R"({"username":"alice","password":"hunter2)", "hunter2"},
      {"bad literal", R"({"cardCVC":tru3)", "tru3"},
      {"control character", "{\"password\":\"s3cr\x01t\"}", "s3cr"},
      {"bad number", R"({"cardNumber":4242-4242})", "4242-"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<nlohmann::json> v = Parse(c.text);
    ASSERT_FALSE(v.ok());
    const std::string text(v.status().message());
    EXPECT_NE(text.find("line 1, column"), std::string::npos) << text;
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    // nlohmann's parse errors quote the offending token after these words, so the phrase must go
    // along with the token.
    EXPECT_EQ(text.find("last read"), std::string::npos) << text;
  }
}

TEST(ReaderTest, DepthLimit) {
  // Depth counts open brackets: nested(2) is "[[]]".
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  absl::StatusOr<nlohmann::json> v = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().message(), "json: exceeded max depth");
  EXPECT_TRUE(Parse(nested(kMaxDepth)).ok());
  // What was stored under the earlier bound still reads.
  EXPECT_TRUE(ParseStored(nested(kMaxStoredDepth)).ok());
  EXPECT_EQ(ParseStored(nested(kMaxStoredDepth + 1)).status().message(),
            "json: exceeded max depth");
}

TEST(ReaderTest, ConvertNumbersToDoubles) {
  // 18446744073709551615 is 2^64-1, too large for a signed integer, and sits in an object inside
  // an array, so the conversion must recurse and handle unsigned values too. "4" must stay a
  // string.
  nlohmann::json v = *Parse(R"({"a":1,"b":[2,-3,{"c":18446744073709551615}],"d":"4"})");
  ConvertNumbersToDoubles(v);
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_TRUE(v["b"][1].is_number_float());
  EXPECT_EQ(v["b"][1].get<double>(), -3.0);
  EXPECT_TRUE(v["b"][2]["c"].is_number_float());
  EXPECT_TRUE(v["d"].is_string());
}

TEST(ReaderTest, EqualFoldName) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // The two non-ASCII rows match names of different byte length (U+017F takes two bytes, U+212A
  // three), so lengths alone cannot rule out a match.
  const Case cases[] = {
      {"ownerUser", "owneruser", true},
      {"ownerUser", "OWNERUSER", true},
      {"ownerUser", "ownerUsers", false},
      {"id", "ID", true},
      {"sku",
       "\xC5\xBF"
       "ku",
       true},
      {"kind",
       "\xE2\x84\xAA"
       "ind",
       true},
      {"a", "b", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(EqualFoldName(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace vornal::json
