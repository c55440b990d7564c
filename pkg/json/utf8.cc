/*
 * Checks and repairs UTF-8 on top of one strict decoder. DecodeRune classifies a sequence by its
 * first byte, and the two loops below advance by the width it returns, treating 0 as one bad byte.
 */
#include "pkg/json/utf8.h"

namespace vornal::json {

// REQUIRES: pos < text.size(), as the first byte is read unchecked. `rune` is set only when the
// result is not 0. Example: E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC and width 3.
size_t DecodeRune(std::string_view text, size_t pos, uint32_t& rune) {
  const auto byte = [text](size_t i) { return static_cast<uint8_t>(text[i]); };
  const size_t left = text.size() - pos;
  const uint8_t b0 = byte(pos);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  const auto continuation = [&byte](size_t i) { return (byte(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !continuation(pos + 1)) return 0;
    rune = (b0 & 0x1Fu) << 6 | (byte(pos + 1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const uint8_t b1 = byte(pos + 1);
    // The second byte's range excludes overlong forms (E0) and surrogates (ED).
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || !continuation(pos + 2)) return 0;
    rune = (b0 & 0x0Fu) << 12 | (b1 & 0x3Fu) << 6 | (byte(pos + 2) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const uint8_t b1 = byte(pos + 1);
    // F0 needs a second byte from 0x90 to reach U+10000; F4 stops at 0x8F, which ends at U+10FFFF.
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || !continuation(pos + 2) || !continuation(pos + 3)) return 0;
    rune = (b0 & 0x07u) << 18 | (b1 & 0x3Fu) << 12 | (byte(pos + 2) & 0x3Fu) << 6 |
           (byte(pos + 3) & 0x3Fu);
    return 4;
  }
  return 0;
}

bool IsValidUtf8(std::string_view text) {
  uint32_t rune;
  for (size_t pos = 0; pos < text.size();) {
    const size_t width = DecodeRune(text, pos, rune);
    if (width == 0) return false;
    pos += width;
  }
  return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  uint32_t rune;
  for (size_t pos = 0; pos < text.size();) {
    const size_t width = DecodeRune(text, pos, rune);
    if (width == 0) {
      out += "\xEF\xBF\xBD";
      // Stepping one byte retries the rest, so a truncated E2 82 becomes two replacement
      // characters.
      ++pos;
    } else {
      out.append(text.substr(pos, width));
      pos += width;
    }
  }
  return out;
}

}  // namespace vornal::json
