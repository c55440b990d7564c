#ifndef VORNAL_PKG_UTIL_TIME_H_
#define VORNAL_PKG_UTIL_TIME_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::util {

// An instant with nanosecond precision and the zone offset it is shown in.
//
// The default value is the zero time, the first instant of year 1 in UTC, which records use
// for "never set". Two times are == only when instant and offset are both the same; Equal()
// compares instants alone.
//
// Thread-safety: a plain value.
class Time {
 public:
  // Unix seconds of the zero time (0001-01-01T00:00:00Z).
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  constexpr Time() = default;

  // REQUIRES: 0 <= nanos < 1e9 after normalisation; nanos outside that range carry into
  // the seconds.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixMillis(int64_t millis);
  static Time Now();

  // Parses RFC 3339 date-time text ("Z" or a numeric offset, optional fraction of a second).
  static absl::StatusOr<Time> ParseRFC3339(std::string_view text);

  bool IsZero() const { return seconds_ == kZeroUnixSeconds && nanos_ == 0; }
  int64_t Unix() const { return seconds_; }
  // 0 to 999,999,999.
  int32_t Nanosecond() const { return nanos_; }
  // Milliseconds since the Unix epoch, rounded towards the past.
  int64_t UnixMillis() const;
  // Offset of the shown zone from UTC in seconds (east positive).
  int32_t OffsetSeconds() const { return offset_; }

  Time UTC() const { return InOffset(0); }
  Time InOffset(int32_t offset_seconds) const;
  Time TruncateToMillis() const;

  // Year of the time in its own zone.
  int64_t Year() const;

  // "2006-01-02T15:04:05.999999999Z07:00": fraction digits as needed (none for whole
  // seconds), "Z" for a zero offset.
  std::string FormatRFC3339Nano() const;
  // As above without the fraction.
  std::string FormatRFC3339() const;

  bool Equal(const Time& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }
  bool Before(const Time& other) const {
    return seconds_ < other.seconds_ || (seconds_ == other.seconds_ && nanos_ < other.nanos_);
  }
  bool operator==(const Time& other) const = default;

 private:
  constexpr Time(int64_t seconds, int32_t nanos, int32_t offset)
      : seconds_(seconds), nanos_(nanos), offset_(offset) {}
  std::string Format(bool with_fraction) const;

  int64_t seconds_ = kZeroUnixSeconds;  // Unix seconds of the instant
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_TIME_H_
