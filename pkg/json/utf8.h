#ifndef VORNAL_PKG_JSON_UTF8_H_
#define VORNAL_PKG_JSON_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornal::json {

// Decodes the well-formed UTF-8 sequence at `pos` into `rune` and answers its length, or 0
// when the bytes there are not well-formed (overlong forms, surrogates and values above
// U+10FFFF are not). Invalid input is consumed one byte at a time, so every bad byte counts
// as one replacement character.
size_t DecodeRune(std::string_view text, size_t pos, uint32_t& rune);

bool IsValidUtf8(std::string_view text);

// `text` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);

}  // namespace vornal::json

#endif  // VORNAL_PKG_JSON_UTF8_H_
