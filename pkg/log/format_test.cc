#include "pkg/log/format.h"

#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace vornal::log {
namespace {

TEST(AppendValueTest, QuotesAndEscapesExactlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case kCases[] = {
      {"empty stays bare", "", ""},
      {"letters and digits", "abcXYZ019", "abcXYZ019"},
      {"every bare punctuation mark", "a-b.c_d/e@f^g+h", "a-b.c_d/e@f^g+h"},
      {"blank", "two words", "\"two words\""},
      {"colon", "127.0.0.1:3000", "\"127.0.0.1:3000\""},
      {"equals sign", "a=b", "\"a=b\""},
      {"comma", "a,b", "\"a,b\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash", "C:\\dir", "\"C:\\\\dir\""},
      {"newline and tab", "a\nb\tc", "\"a\\nb\\tc\""},
      {"carriage return, bell, backspace, form feed, vertical tab", "\r\a\b\f\v",
       "\"\\r\\a\\b\\f\\v\""},
      {"other control characters", std::string("\x01\x1b\x7f", 3), "\"\\x01\\x1b\\x7f\""},
      {"NUL", std::string("a\0b", 3), "\"a\\x00b\""},
      {"UTF-8 text kept", "caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"bytes that are not UTF-8", "\xff\xc3", "\"\\xff\\xc3\""},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"four-byte sequence kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.want);
  }
}

TEST(FormatTimestampTest, Rfc3339WithSecondsAndOffset) {
  const absl::Time t =
      absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 2, 3), absl::UTCTimeZone());
  struct Case {
    const char* name;
    absl::TimeZone zone;
    std::string want;
  };
  const Case kCases[] = {
      {"UTC is Z", absl::UTCTimeZone(), "2024-05-01T10:02:03Z"},
      {"east of UTC", absl::FixedTimeZone(2 * 3600), "2024-05-01T12:02:03+02:00"},
      {"west of UTC with minutes", absl::FixedTimeZone(-(3 * 3600 + 30 * 60)),
       "2024-05-01T06:32:03-03:30"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTimestamp(t, c.zone), c.want);
  }
}

TEST(FormatLineTest, FixedPairsFirstThenFieldsByKey) {
  struct Case {
    const char* name;
    std::optional<std::string_view> timestamp;
    Level level;
    std::string msg;
    std::vector<FieldText> fields;
    std::string want;
  };
  const Case kCases[] = {
      {"time, level, msg",
       "2024-05-01T10:02:03Z",
       Level::kInfo,
       "Vornal API service started",
       {},
       "time=\"2024-05-01T10:02:03Z\" level=info msg=\"Vornal API service started\"\n"},
      {"no time", std::nullopt, Level::kWarning, "Shutting", {}, "level=warning msg=Shutting\n"},
      {"fields sorted by key",
       std::nullopt,
       Level::kError,
       "x",
       {{"error", "boom"}, {"component", "Mailer"}, {"agent", "a b"}},
       "level=error msg=x agent=\"a b\" component=Mailer error=boom\n"},
      {"a repeated key keeps its last value",
       std::nullopt,
       Level::kDebug,
       "x",
       {{"k", "first"}, {"a", "1"}, {"k", "second"}},
       "level=debug msg=x a=1 k=second\n"},
      {"empty message and value",
       std::nullopt,
       Level::kTrace,
       "",
       {{"file", ""}},
       "level=trace msg= file=\n"},
      {"fatal",
       std::nullopt,
       Level::kFatal,
       "Failed executing",
       {{"error", "unknown flag: --x"}},
       "level=fatal msg=\"Failed executing\" error=\"unknown flag: --x\"\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(c.timestamp, c.level, c.msg, c.fields), c.want);
  }
}

}  // namespace
}  // namespace vornal::log
