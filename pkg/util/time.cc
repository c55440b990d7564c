/*
 * Converts between Unix seconds and calendar dates, and prints and parses RFC 3339 text on top of
 * that. Format adds the offset to the instant, splits off whole days and has CivilFromDays name
 * the date; ParseRFC3339 goes the other way through DaysFromCivil and subtracts the offset.
 * Instants keep their seconds rounded down and their nanoseconds non-negative, so times before
 * 1970 follow the same path as later ones.
 */
#include "pkg/util/time.h"

#include <chrono>
#include <cstdlib>

#include "absl/status/status.h"

namespace vornal::util {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;

// C++ division truncates towards zero, so one is subtracted when there is a remainder and the
// signs differ: FloorDiv(-1, 1000) is 0 - 1 = -1. The divisor must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // (153 * k + 2) / 5 is the number of days before the k-th month after March: for April, k = 1
  // gives 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4 and doe is 135080, so 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same eras and March-based years.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. On the last day of an era, doe = 146096, the
  // final term makes it 145999 / 365 = 399; without it the result would be 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Moves January and February back into the calendar year they belong to.
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// The sign does not count towards the width: -5 at width 4 gives "-0005". Longer numbers are not
// cut.
void AppendPadded(std::string& out, int64_t value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// Reads exactly `n` digits at `pos`.
bool ReadFixed(std::string_view s, size_t& pos, int n, int& value) {
  // On failure pos stays where it was, though value may already have been overwritten.
  if (pos + n > s.size()) return false;
  value = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

bool IsDigit(std::string_view s, size_t pos) {
  return pos < s.size() && s[pos] >= '0' && s[pos] <= '9';
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // The carry has to be taken before nanos is reduced. With nanos = -1 it is -1, and nanos becomes
  // 999,999,999.
  seconds += FloorDiv(nanos, kNanosPerSecond);
  nanos -= FloorDiv(nanos, kNanosPerSecond) * kNanosPerSecond;
  return Time(seconds, static_cast<int32_t>(nanos), 0);
}

Time Time::FromUnixMillis(int64_t millis) {
  const int64_t seconds = FloorDiv(millis, 1000);
  return Time(seconds, static_cast<int32_t>((millis - seconds * 1000) * 1'000'000), 0);
}

Time Time::Now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The whole count goes in as nanoseconds, and FromUnix carries it into seconds.
  return FromUnix(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

// Adding the non-negative nanosecond part rounds down: -1 s and 999,500,000 ns give -1000 + 999 =
// -1.
int64_t Time::UnixMillis() const { return seconds_ * 1000 + nanos_ / 1'000'000; }

Time Time::InOffset(int32_t offset_seconds) const { return Time(seconds_, nanos_, offset_seconds); }

Time Time::TruncateToMillis() const { return Time(seconds_, nanos_ - nanos_ % 1'000'000, offset_); }

int64_t Time::Year() const {
  // The offset can move an instant near New Year into another year, so it is added before the date
  // is taken.
  return CivilFromDays(FloorDiv(seconds_ + offset_, kSecondsPerDay)).year;
}

std::string Time::FormatRFC3339Nano() const { return Format(true); }
std::string Time::FormatRFC3339() const { return Format(false); }

std::string Time::Format(bool with_fraction) const {
  const int64_t local = seconds_ + offset_;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  // Floor division keeps this within 0 to 86399 for negative local times too.
  const int64_t second_of_day = local - days * kSecondsPerDay;
  const CivilDate date = CivilFromDays(days);
  std::string out;
  out.reserve(36);
  AppendPadded(out, date.year, 4);
  out.push_back('-');
  AppendPadded(out, date.month, 2);
  out.push_back('-');
  AppendPadded(out, date.day, 2);
  out.push_back('T');
  AppendPadded(out, second_of_day / 3600, 2);
  out.push_back(':');
  AppendPadded(out, second_of_day / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, second_of_day % 60, 2);
  if (with_fraction && nanos_ != 0) {
    // Adding a billion keeps the leading zeros: 5,000,000 becomes "1005000000", then "005000000"
    // without the first digit, and finally "005". A non-zero digit remains, so the trimming ends.
    std::string fraction = std::to_string(nanos_ + kNanosPerSecond).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    out.push_back('.');
    out += fraction;
  }
  // Offsets are shown to the minute; a seconds part of an offset is not representable here.
  const int32_t offset_minutes = offset_ / 60;
  if (offset_minutes == 0) {
    out.push_back('Z');
  } else {
    // The sign is written separately, so that -330 minutes splits into 5 and 30 and prints
    // "-05:30".
    const int32_t magnitude = std::abs(offset_minutes);
    out.push_back(offset_minutes < 0 ? '-' : '+');
    AppendPadded(out, magnitude / 60, 2);
    out.push_back(':');
    AppendPadded(out, magnitude % 60, 2);
  }
  return out;
}

absl::StatusOr<Time> Time::ParseRFC3339(std::string_view text) {
  const auto fail = [text](std::string_view why) {
    std::string message = "parsing time \"";
    message.append(text).append("\" as RFC 3339: ").append(why);
    return absl::InvalidArgumentError(message);
  };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!ReadFixed(text, pos, 4, year)) return fail("cannot parse the year");
  if (!Expect(text, pos, '-') || !ReadFixed(text, pos, 2, month)) {
    return fail("cannot parse the month");
  }
  if (!Expect(text, pos, '-') || !ReadFixed(text, pos, 2, day)) {
    return fail("cannot parse the day");
  }
  if (!Expect(text, pos, 'T')) return fail("missing \"T\"");
  // The hour may have one digit, as the common parsers allow.
  if (!IsDigit(text, pos)) return fail("cannot parse the hour");
  if (IsDigit(text, pos + 1)) {
    ReadFixed(text, pos, 2, hour);
  } else {
    ReadFixed(text, pos, 1, hour);
  }
  if (!Expect(text, pos, ':') || !ReadFixed(text, pos, 2, minute)) {
    return fail("cannot parse the minute");
  }
  if (!Expect(text, pos, ':') || !ReadFixed(text, pos, 2, second)) {
    return fail("cannot parse the second");
  }
  int64_t nanos = 0;
  // A separator without a digit after it is not consumed, and the text then fails at the zone.
  if (pos + 1 < text.size() && (text[pos] == '.' || text[pos] == ',') && IsDigit(text, pos + 1)) {
    ++pos;
    int digits = 0;
    while (IsDigit(text, pos)) {
      // Digits after the ninth are read but dropped, without rounding.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".5" becomes 500,000,000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int offset_hours = 0, offset_minutes = 0;
    if (!ReadFixed(text, pos, 2, offset_hours) || !Expect(text, pos, ':') ||
        !ReadFixed(text, pos, 2, offset_minutes)) {
      return fail("cannot parse the zone offset");
    }
    if (offset_hours > 24 || offset_minutes > 60) return fail("zone offset out of range");
    offset = (offset_hours * 3600 + offset_minutes * 60) * (negative ? -1 : 1);
  } else {
    return fail("cannot parse the zone");
  }
  if (pos != text.size()) return fail("extra text after the time");
  // The month is checked first because DaysIn uses it as an index.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysIn(month, year)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // The fields are local time, so the offset comes off: 1970-01-01T01:00:00+01:00 is 3600 - 3600 =
  // 0.
  return Time(local - offset, static_cast<int32_t>(nanos), offset);
}

}  // namespace vornal::util
