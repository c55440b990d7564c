#include "cmd/api/settings/value_parsing.h"

#include <cstdint>
#include <optional>

#include "gtest/gtest.h"

namespace vornal::settings {
namespace {

TEST(ReadBoolLenientlyTest, OnlyTheListedSpellingsCount) {
  struct Case {
    const char* text;
    bool want;
    bool strict_ok;  // ParseBool() accepts it
  };
  const Case kCases[] = {
      {"1", true, true},      {"t", true, true},       {"T", true, true},
      {"TRUE", true, true},   {"true", true, true},    {"True", true, true},
      {"0", false, true},     {"f", false, true},      {"F", false, true},
      {"FALSE", false, true}, {"false", false, true},  {"False", false, true},
      {"yes", false, false},  {"on", false, false},    {"tRUE", false, false},
      {"", false, false},     {" true", false, false}, {"2", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadBoolLeniently(c.text), c.want);
    EXPECT_EQ(ParseBool(c.text).has_value(), c.strict_ok);
  }
}

TEST(ReadUnsignedLenientlyTest, PrefixesJunkAndSigns) {
  struct Case {
    const char* text;
    std::uint64_t want;
  };
  const Case kCases[] = {
      {"4000", 4000},
      {"0", 0},
      {"300", 300},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"+7", 7},
      {"18446744073709551615", UINT64_MAX},
      {"-5", 0},
      {"-0", 0},
      {"abc", 0},
      {"12abc", 0},
      {"1.5", 0},
      {" 5", 0},
      {"0x", 0},
      {"09", 0},  // 9 is no octal digit
      {"18446744073709551616", 0},
      {"", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadUnsignedLeniently(c.text), c.want);
  }
}

TEST(ParseUnsignedTest, StrictRangeAndNoSign) {
  struct Case {
    const char* text;
    int bits;
    std::optional<std::uint64_t> want;
  };
  const Case kCases[] = {
      {"255", 8, 255},
      {"256", 8, std::nullopt},
      {"0xff", 8, 255},
      {"0x100", 8, std::nullopt},
      {"65535", 16, 65535},
      {"65536", 16, std::nullopt},
      {"0", 16, 0},
      {"+1", 16, std::nullopt},
      {"-1", 16, std::nullopt},
      {"", 16, std::nullopt},
      {"3000 ", 16, std::nullopt},
      {"0b11", 8, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.bits) + " bits");
    EXPECT_EQ(ParseUnsigned(c.text, c.bits), c.want);
  }
}

TEST(IsNumberOutOfRangeTest, NumbersOnlyAndEveryWidth) {
  struct Case {
    const char* text;
    int bits;
    bool want;
  };
  const Case kCases[] = {
      {"255", 8, false},
      {"256", 8, true},
      {"0x100", 8, true},
      {"0o400", 8, true},
      {"0400", 8, true},
      {"0b100000000", 8, true},
      {"65535", 16, false},
      {"+65536", 16, true},
      {"-1", 16, true},
      {"-0", 16, false},
      {"0", 16, false},
      {"18446744073709551615", 64, false},
      {"18446744073709551616", 64, true},
      {"99999999999999999999999999", 16, true},
      {"abc", 16, false},
      {"12abc", 16, false},
      {"1.5", 16, false},
      {"-", 16, false},
      {"", 16, false},
      {"09", 16, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.bits) + " bits");
    EXPECT_EQ(IsNumberOutOfRange(c.text, c.bits), c.want);
  }
}

}  // namespace
}  // namespace vornal::settings
