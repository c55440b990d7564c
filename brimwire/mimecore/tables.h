#ifndef VORNAL_BRIMWIRE_MIMECORE_TABLES_H_
#define VORNAL_BRIMWIRE_MIMECORE_TABLES_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace vornal::mimecore {

inline constexpr char kB64Base[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr uint8_t kNotInAlphabet = 255;

enum class QpClass : uint8_t { kPlain, kQuoteIfLast, kCarriageReturn, kQuoted };

// Process-wide lookup tables, built on first use and only read afterwards.
const std::array<uint8_t, 256>& B64Unbase();
const std::array<QpClass, 256>& QpClasses();
const std::array<uint8_t, 256>& QpUnbase();

// One character of UTF-8 text: a valid sequence of `size` bytes at `bytes`, or (valid false) a
// byte that begins none, which stands for U+FFFD.
struct Utf8Char {
  const char* bytes;
  size_t size;
  bool valid;
  // The byte value for a one-byte character, else -1.
  int ascii() const { return valid && size == 1 ? static_cast<unsigned char>(*bytes) : -1; }
};

// The character at the start of `text` (REQUIRES: length > 0).
Utf8Char NextChar(const char* text, size_t length);

// UTF-8 of U+FFFD.
inline constexpr char kReplacement[] = "\xEF\xBF\xBD";

}  // namespace vornal::mimecore

#endif  // VORNAL_BRIMWIRE_MIMECORE_TABLES_H_
