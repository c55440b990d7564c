/*
 * Parses durations written in Go's syntax, such as "1h30m" or "-1.5s", into absl::Duration.
 * ParseDuration strips one sign, then loops over pairs of number and unit. The helpers consume
 * digits from the front of a shared view, and each pair is scaled to nanoseconds and added to an
 * unsigned total. The sign is applied at the end, so "-1h30m" is minus 90 minutes. Errors quote
 * the whole original text, not the part left to read.
 */
#include "cmd/api/restendpoint/duration.h"

#include <cstdint>
#include <string>

#include "absl/status/status.h"

namespace vornal::restendpoint {
namespace {

// 2^63, the magnitude of INT64_MIN and one more than INT64_MAX. Sums are kept unsigned so that
// this value can be held until the sign is applied.
constexpr uint64_t kNanosecondLimit = uint64_t{1} << 63;

// The text quoted as Go's time package quotes it in its errors: a backslash before '"' and
// '\', every byte outside printable ASCII as \xhh.
std::string GoQuote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would compare as negative and index kHex wrongly;
    // the cast prevents both.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte >= 0x80) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
      continue;
    }
    if (ch == '"' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

absl::Status InvalidDuration(std::string_view original) {
  return absl::InvalidArgumentError("time: invalid duration " + GoQuote(original));
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

// Nanoseconds per unit, or 0 for no unit.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // The micro sign has two code points that look alike, U+00B5 and U+03BC; both are accepted in
  // their UTF-8 form.
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return 0;
}

// The leading decimal digits of `rest` (consumed); false when they overflow 2^63.
bool LeadingInt(std::string_view& rest, uint64_t& value) {
  value = 0;
  size_t i = 0;
  for (; i < rest.size() && IsDigit(rest[i]); ++i) {
    // Tested before multiplying, so the product can't wrap. At the largest value let through,
    // 922337203685477580, a next digit of 8 gives exactly 2^63 and passes, while 9 is caught by
    // the second test.
    if (value > kNanosecondLimit / 10) return false;
    value = value * 10 + static_cast<uint64_t>(rest[i] - '0');
    if (value > kNanosecondLimit) return false;
  }
  rest.remove_prefix(i);
  return true;
}

// The leading fraction digits of `rest` (consumed) and their scale; digits past what fits are
// read and dropped.
void LeadingFraction(std::string_view& rest, uint64_t& value, double& scale) {
  value = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < rest.size() && IsDigit(rest[i]); ++i) {
    // Surplus digits are still stepped over, so that `rest` ends up at the unit. For "25" the
    // result is value 25 and scale 100.
    if (overflow) continue;
    if (value > (kNanosecondLimit - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t next = value * 10 + static_cast<uint64_t>(rest[i] - '0');
    if (next > kNanosecondLimit) {
      overflow = true;
      continue;
    }
    value = next;
    scale *= 10;
  }
  rest.remove_prefix(i);
}

}  // namespace

absl::StatusOr<absl::Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view rest = text;
  bool negative = false;
  if (!rest.empty() && (rest[0] == '-' || rest[0] == '+')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign. "00" goes on to the
  // loop and fails for its missing unit.
  if (rest == "0") return absl::ZeroDuration();
  if (rest.empty()) return InvalidDuration(original);

  uint64_t total = 0;
  while (!rest.empty()) {
    if (!(rest[0] == '.' || IsDigit(rest[0]))) return InvalidDuration(original);
    uint64_t whole = 0;
    // Comparing sizes tells whether digits were read, which a value of 0 can't. ".5s" and "1.s"
    // are accepted; ".s" has digits on neither side and is refused.
    const size_t before_whole = rest.size();
    if (!LeadingInt(rest, whole)) return InvalidDuration(original);
    const bool has_whole = before_whole != rest.size();

    uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!rest.empty() && rest[0] == '.') {
      rest.remove_prefix(1);
      const size_t before_fraction = rest.size();
      LeadingFraction(rest, fraction, scale);
      has_fraction = before_fraction != rest.size();
    }
    if (!has_whole && !has_fraction) return InvalidDuration(original);

    // The unit runs to the next digit or dot, so "1h30m" yields "h" and then "m". In "1h 30m" the
    // space becomes part of the unit, and "h " is unknown.
    size_t unit_end = 0;
    while (unit_end < rest.size() && rest[unit_end] != '.' && !IsDigit(rest[unit_end])) ++unit_end;
    if (unit_end == 0) {
      return absl::InvalidArgumentError("time: missing unit in duration " + GoQuote(original));
    }
    const std::string_view unit_text = rest.substr(0, unit_end);
    rest.remove_prefix(unit_end);
    const uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return absl::InvalidArgumentError("time: unknown unit " + GoQuote(unit_text) +
                                        " in duration " + GoQuote(original));
    }
    // Dividing the limit avoids a multiplication that could wrap.
    if (whole > kNanosecondLimit / unit) return InvalidDuration(original);
    whole *= unit;
    if (fraction > 0) {
      // For "1.5h" the fraction is 5 and the scale 10: 5 * (3.6e12 / 10) adds 1.8e12 to 3.6e12.
      // The cast cuts off parts of a nanosecond, so "0.5ns" gives 0.
      whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(unit) / scale));
      if (whole > kNanosecondLimit) return InvalidDuration(original);
    }
    total += whole;
    if (total > kNanosecondLimit) return InvalidDuration(original);
  }
  if (negative) {
    // -2^63 is the one negative count whose magnitude does not fit a positive one.
    if (total == kNanosecondLimit) return absl::Nanoseconds(INT64_MIN);
    return absl::Nanoseconds(-static_cast<int64_t>(total));
  }
  // The loop lets 2^63 through for the negative case. Without a minus sign it is one too many:
  // "9223372036854775807ns" is accepted and "9223372036854775808ns" refused.
  if (total > kNanosecondLimit - 1) return InvalidDuration(original);
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

}  // namespace vornal::restendpoint
