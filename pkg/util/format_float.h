#ifndef VORNAL_PKG_UTIL_FORMAT_FLOAT_H_
#define VORNAL_PKG_UTIL_FORMAT_FLOAT_H_

#include <string>

namespace vornal::util {

// Shortest decimal digits that read back as the same binary value.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  int point = 0;       // value = 0.digits × 10^point
};

ShortestDecimal ShortestDigits(double value);
ShortestDecimal ShortestDigits(float value);

// Formats with the shortest digits that read back as the same value, in the notation of
// `format`:
//   'f'  positional ("1234.5", "0.000001", "100000000000000000000")
//   'e'  exponent with at least two exponent digits ("1.2345e+03", "1e-07")
//   'g'  'e' when the decimal exponent is below -4 or at least 6, else 'f'
//        ("0.5", "123456", "1e+06", "1e-05", "1.234567e+06")
// Not-a-number is "NaN", the infinities "+Inf" and "-Inf".
// REQUIRES: format is one of 'e', 'f', 'g'.
std::string FormatFloat(double value, char format);
std::string FormatFloat(float value, char format);

}  // namespace vornal::util

#endif  // VORNAL_PKG_UTIL_FORMAT_FLOAT_H_
