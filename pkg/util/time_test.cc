/*
 * Checks how a Time is built from Unix seconds or milliseconds, printed and parsed as RFC 3339
 * text, and compared. The cases keep apart the instant a Time stands for and the offset it is
 * shown in. Formatting and parsing run as tables, each row under a trace that names it. The tests
 * share no state, so their order does not matter.
 */
#include "pkg/util/time.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::util {
namespace {

TEST(TimeTest, ZeroTimeIsYearOneUtc) {
  // A default-built Time is year one, 62135596800 seconds before 1970, so second 0 is an ordinary
  // time and not the zero one.
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnixMillis(zero.UnixMillis()), zero);
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, Format) {
  struct Case {
    const char* name;
    Time time;
    const char* nano;
    const char* whole;
  };
  // The offset moves only the printed clock: 1682929230 is 08:20:30 UTC and prints as
  // 10:20:30+02:00. Trailing zeros of the fraction are dropped.
  const Case cases[] = {
      {"epoch", Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"fraction trimmed", Time::FromUnix(1683000000, 120'000'000), "2023-05-02T04:00:00.12Z",
       "2023-05-02T04:00:00Z"},
      {"one nanosecond", Time::FromUnix(1683000000, 1), "2023-05-02T04:00:00.000000001Z",
       "2023-05-02T04:00:00Z"},
      {"positive offset", Time::FromUnix(1682929230, 500'000'000).InOffset(7200),
       "2023-05-01T10:20:30.5+02:00", "2023-05-01T10:20:30+02:00"},
      {"negative offset", Time::FromUnix(0).InOffset(-(5 * 3600 + 30 * 60)),
       "1969-12-31T18:30:00-05:30", "1969-12-31T18:30:00-05:30"},
      {"leap day", Time::FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"before epoch with fraction", Time::FromUnix(-1, 250'000'000), "1969-12-31T23:59:59.25Z",
       "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.time.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.time.FormatRFC3339(), c.whole);
  }
}

TEST(TimeTest, ParseAcceptsAndKeepsOffsetAndFraction) {
  struct Case {
    const char* text;
    int64_t unix;
    int32_t nanos;
    int32_t offset;
  };
  // A comma may stand for the point, digits past the ninth are cut, and the hour may have one
  // digit. The offset is subtracted: 18:30 at -05:30 is midnight UTC, second 0.
  const Case cases[] = {
      {"2023-05-01T10:20:30.5+02:00", 1682929230, 500'000'000, 7200},
      {"2023-05-01T08:20:30Z", 1682929230, 0, 0},
      {"2023-05-01T08:20:30,123456789123Z", 1682929230, 123456789, 0},
      {"2023-05-01T8:20:30Z", 1682929230, 0, 0},
      {"0001-01-01T00:00:00Z", Time::kZeroUnixSeconds, 0, 0},
      {"1969-12-31T18:30:00-05:30", 0, 0, -19800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    absl::StatusOr<Time> t = Time::ParseRFC3339(c.text);
    ASSERT_TRUE(t.ok()) << t.status();
    EXPECT_EQ(t->Unix(), c.unix);
    EXPECT_EQ(t->Nanosecond(), c.nanos);
    EXPECT_EQ(t->OffsetSeconds(), c.offset);
  }
}

TEST(TimeTest, ParseRefusesMalformedText) {
  for (const char* text :
       {"yesterday", "", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-05-01T24:00:00Z",
        "2023-05-01T10:60:00Z", "2023-05-01T10:00:60Z", "2023-05-01T10:00:00",
        "2023-05-01 10:00:00Z", "2023-05-01T10:00:00Zjunk", "2023-05-01T10:00:00+0200",
        "2023-05-01T10:00:00.Z", "23-05-01T10:00:00Z"}) {
    SCOPED_TRACE(text);
    absl::StatusOr<Time> t = Time::ParseRFC3339(text);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_NE(std::string(t.status().message()).find(text), std::string::npos);
  }
}

TEST(TimeTest, MillisRoundDownBeforeEpoch) {
  // Nanoseconds count forward from the second, so -1 ms is second -1 plus 999000000 ns, and -1000
  // + 999 gives -1 back.
  const Time t = Time::FromUnixMillis(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999'000'000);
  EXPECT_EQ(t.UnixMillis(), -1);
  EXPECT_EQ(Time::FromUnix(5, 123'456'789).TruncateToMillis().Nanosecond(), 123'000'000);
}

TEST(TimeTest, EqualityOfInstantAndOffset) {
  const Time utc = Time::FromUnix(100);
  const Time shifted = utc.InOffset(3600);
  // Equal compares the instants alone, while == also compares the offsets.
  EXPECT_TRUE(utc.Equal(shifted));
  EXPECT_NE(utc, shifted);
  EXPECT_EQ(shifted.UTC(), utc);
  EXPECT_TRUE(utc.Before(Time::FromUnix(100, 1)));
}

}  // namespace
}  // namespace vornal::util
