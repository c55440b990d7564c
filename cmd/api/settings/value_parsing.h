#ifndef VORNAL_CMD_API_SETTINGS_VALUE_PARSING_H_
#define VORNAL_CMD_API_SETTINGS_VALUE_PARSING_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace vornal::settings {

// Two readings of setting text. The environment is read leniently (a deployment's stray value
// must not stop the process); the command line strictly (a typo there is a usage error).

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False"
// false; anything else nullopt.
std::optional<bool> ParseBool(std::string_view text);

// An unsigned number without sign: decimal, or hexadecimal after "0x", octal after "0o" or a
// leading "0", binary after "0b" (prefix letters in either case). nullopt when the text is
// not such a number or does not fit in `bits` bits (8, 16, 32 or 64).
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, int bits);

// Lenient readings: ParseBool() or false.
bool ReadBoolLeniently(std::string_view text);
// An integer with an optional sign and the prefixes of ParseUnsigned(); 0 when the text is
// not a number, is negative or does not fit in 64 bits.
std::uint64_t ReadUnsignedLeniently(std::string_view text);

// True when `text` reads as an integer (optional sign, the prefixes of ParseUnsigned()) that
// lies outside 0 to 2^bits - 1: a negative number, or one too large for `bits` bits however
// many digits it has. Text that is not a number at all is not out of range; it reads as 0.
bool IsNumberOutOfRange(std::string_view text, int bits);

}  // namespace vornal::settings

#endif  // VORNAL_CMD_API_SETTINGS_VALUE_PARSING_H_
