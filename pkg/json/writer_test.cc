/*
 * Pins the writer's output byte for byte, since stored hashes depend on it. Numbers and string
 * escapes are checked from tables with a fresh Writer for each row, because a Writer gathers text
 * and keeps its first error. The remaining tests cover encoder errors, key order for whole values
 * against call order for direct writes, and the year limit for times.
 */
#include "pkg/json/writer.h"

#include <cmath>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace vornal::json {
namespace {

TEST(WriterTest, Float64Numbers) {
  struct Case {
    double value;
    const char* want;
  };
  // The rows sit on both sides of the notation bounds: 1e-6 and 1e20 are positional, 1e-7 and 1e21
  // take an exponent. 123456789012345678901 shows shortest digits padded with zeros, and 5e-324 is
  // the smallest positive double.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345678901.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {-2.5e-8, "-2.5e-8"},
      {5e-324, "5e-324"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Writer w;
    w.Float64(c.value);
    ASSERT_TRUE(w.status().ok());
    EXPECT_EQ(w.text(), c.want);
  }
}

TEST(WriterTest, Float32NumbersUseFloatDigitsAndBounds) {
  struct Case {
    float value;
    const char* want;
  };
  // 1e-6f widened to double is slightly below 1e-6, so this row would switch to an exponent if the
  // bound were compared in double. 16777217 is 2^24+1, which a float cannot hold, and it rounds to
  // 16777216.
  const Case cases[] = {
      {0.1f, "0.1"},         {40.5f, "40.5"},           {1e-6f, "0.000001"},
      {9.99e-7f, "9.99e-7"}, {1e21f, "1e+21"},          {1e20f, "100000000000000000000"},
      {-3.25f, "-3.25"},     {16777217.0f, "16777216"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Writer w;
    w.Float32(c.value);
    ASSERT_TRUE(w.status().ok());
    EXPECT_EQ(w.text(), c.want);
  }
}

TEST(WriterTest, NotANumberAndInfinitiesAreEncoderErrors) {
  for (double value :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    Writer w;
    w.BeginArray();
    w.Float64(value);
    // A second error in the same array shows that writing goes on after the first and the status
    // stays an error.
    w.Float32(static_cast<float>(value));
    w.EndArray();
    EXPECT_EQ(w.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(std::string(w.status().message()).find("unsupported value"), std::string::npos);
  }
  EXPECT_FALSE(Marshal(nlohmann::json::array({1, std::nan("")})).ok());
}

TEST(WriterTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  // Inputs with a NUL pass an explicit length, as a plain C string would end there. The line
  // separator literal is split because "b" is a hex digit and would be read as part of the \xA8
  // escape.
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"newline tab return", "\n\t\r", R"("\n\t\r")"},
      {"other controls", std::string("\b\f\x01\x1f", 4), R"("\u0008\u000c\u0001\u001f")"},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"multibyte kept", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"line separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"invalid byte", "a\xFFz", R"("a\ufffdz")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w;
    w.String(c.input);
    EXPECT_EQ(w.text(), c.want);
  }
}

TEST(WriterTest, ObjectsFromValuesSortKeysByteOrder) {
  // Keys go in out of order. The expected order follows their bytes: "B" (0x42), "a", "a<", "b"
  // (0x62), then the key starting with 0xC3.
  nlohmann::json value = nlohmann::json::object();
  value["b"] = 1;
  value["a"] = nlohmann::json::array({true, nullptr, "x"});
  value["B"] = 2.5;
  value["\xC3\xA9"] = "e";
  value["a<"] = nlohmann::json::object();
  absl::StatusOr<std::string> text = Marshal(value);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"B\":2.5,\"a\":[true,null,\"x\"],\"a\\u003c\":{},\"b\":1,\"\xC3\xA9\":\"e\"}");
  EXPECT_EQ(*EncodeBody(value), *text + "\n");
}

TEST(WriterTest, MembersInWrittenOrderWithTimesAndBytes) {
  Writer w;
  w.BeginObject();
  w.Key("zeta");
  w.Uint(18446744073709551615u);
  w.Key("alpha");
  w.Int(-5);
  w.Key("at");
  // 120'000'000 nanoseconds are 0.12 s, so the fraction is written as ".12" without trailing
  // zeros.
  w.Time(util::Time::FromUnix(1683000000, 120'000'000));
  w.Key("zero");
  w.Time(util::Time());
  w.Key("raw");
  // The bits of 00 FF 10 regroup into the six-bit values 0, 15, 60 and 16, which base64 writes as
  // "AP8Q".
  w.Bytes(std::string("\x00\xFF\x10", 3));
  w.Key("list");
  w.BeginArray();
  // The empty object counts as the array's first element, so closing it must restore the array's
  // state and give the comma before null.
  w.BeginObject();
  w.EndObject();
  w.Null();
  w.EndArray();
  w.EndObject();
  ASSERT_TRUE(w.status().ok());
  EXPECT_EQ(w.text(), R"({"zeta":18446744073709551615,"alpha":-5,"at":"2023-05-02T04:00:00.12Z",)"
                      R"("zero":"0001-01-01T00:00:00Z","raw":"AP8Q","list":[{},null]})");
}

TEST(WriterTest, TimeOutsideFourDigitYearsIsAnError) {
  Writer w;
  // This is one second past 9999-12-31T23:59:59Z, the first instant that must be refused.
  w.Time(util::Time::FromUnix(253402300800));  // 10000-01-01
  EXPECT_FALSE(w.status().ok());
}

}  // namespace
}  // namespace vornal::json
