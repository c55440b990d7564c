/*
 * Supplies the filters with lookup tables indexed by byte value, each a local static that C++
 * initializes once even with several threads, and with the reader that splits UTF-8 text into
 * characters.
 */
#include "brimwire/mimecore/tables.h"

namespace vornal::mimecore {

const std::array<uint8_t, 256>& B64Unbase() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t;
    t.fill(kNotInAlphabet);
    for (int i = 0; i < 64; i++)
      t[static_cast<unsigned char>(kB64Base[i])] = static_cast<uint8_t>(i);
    // Padding counts as zero bits, so b64decode shifts it in like a letter and cuts the surplus
    // bytes afterwards.
    t['='] = 0;
    return t;
  }();
  return table;
}

const std::array<QpClass, 256>& QpClasses() {
  static const std::array<QpClass, 256> table = [] {
    std::array<QpClass, 256> t;
    // What is not set below stays quoted: '=', LF, the other control characters and the bytes from
    // 127 up.
    t.fill(QpClass::kQuoted);
    for (int c = 33; c <= 126; c++) {
      if (c != '=') t[c] = QpClass::kPlain;
    }
    t['\t'] = QpClass::kQuoteIfLast;
    t[' '] = QpClass::kQuoteIfLast;
    t['\r'] = QpClass::kCarriageReturn;
    return t;
  }();
  return table;
}

const std::array<uint8_t, 256>& QpUnbase() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t;
    t.fill(255);
    for (int c = '0'; c <= '9'; c++) t[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; c++) t[c] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; c++) t[c] = static_cast<uint8_t>(c - 'a' + 10);
    return t;
  }();
  return table;
}

Utf8Char NextChar(const char* text, size_t length) {
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  // Takes one byte only, so reading resumes at the next and a broken sequence can give several
  // invalid characters.
  const Utf8Char invalid{text, 1, false};
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {text, 1, true};
  size_t size;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return invalid;
  }
  if (length < size) return invalid;
  // Only the second byte has narrower limits: E0 80 80 fails because 80 is below A0.
  if (s[1] < low || s[1] > high) return invalid;
  for (size_t i = 2; i < size; i++) {
    if (s[i] < 0x80 || s[i] > 0xBF) return invalid;
  }
  return {text, size, true};
}

}  // namespace vornal::mimecore
