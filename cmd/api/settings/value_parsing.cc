#include "cmd/api/settings/value_parsing.h"

#include <limits>

namespace vornal::settings {

std::optional<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

namespace {

struct Scan {
  bool number = false;    // every character is a digit of the base, after its prefix
  bool overflow = false;  // the number does not fit in the bits asked for
  std::uint64_t value = 0;
};

// Reads an unsigned number without sign as ParseUnsigned() describes, to its end even past
// an overflow, so that a number too large tells apart from text that is no number.
Scan ScanUnsigned(std::string_view text, int bits) {
  Scan scan;
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    const char p = text[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      text.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      text.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      text.remove_prefix(2);
    } else {
      base = 8;
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return scan;
  const std::uint64_t max =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  for (const char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return scan;
    }
    if (digit >= base) return scan;
    if (scan.overflow || scan.value > (max - digit) / base) {
      scan.overflow = true;
    } else {
      scan.value = scan.value * base + digit;
    }
  }
  scan.number = true;
  return scan;
}

}  // namespace

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, int bits) {
  const Scan scan = ScanUnsigned(text, bits);
  if (!scan.number || scan.overflow) return std::nullopt;
  return scan.value;
}

bool ReadBoolLeniently(std::string_view text) { return ParseBool(text).value_or(false); }

std::uint64_t ReadUnsignedLeniently(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const std::optional<std::uint64_t> value = ParseUnsigned(text, 64);
  if (!value.has_value() || negative) return 0;
  return *value;
}

bool IsNumberOutOfRange(std::string_view text, int bits) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const Scan scan = ScanUnsigned(text, bits);
  if (!scan.number) return false;
  return scan.overflow || (negative && scan.value != 0);
}

}  // namespace vornal::settings
