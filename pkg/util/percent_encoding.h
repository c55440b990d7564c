#ifndef VORNAL_PKG_UTIL_PERCENT_ENCODING_H_
#define VORNAL_PKG_UTIL_PERCENT_ENCODING_H_

#include <optional>
#include <string>
#include <string_view>

namespace vornal::util {

// The value of one hexadecimal digit of either case, or -1.
int HexDigitValue(char c);

// `text` with every "%XX" replaced by its byte (and "+" by a space when `plus_is_space`, as in
// form data); nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_PERCENT_ENCODING_H_
