/*
 * Formats floating-point numbers with the fewest digits that read back as the same value. Digits
 * reduces a value to sign, digit string and decimal point position; Format picks a notation and
 * lets AppendE or AppendF lay the digits out. The public overloads differ in type alone.
 */
#include "pkg/util/format_float.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vornal::util {
namespace {

// std::to_chars in scientific notation yields the shortest round-trip digits; the
// notation itself is chosen below, which keeps large positional values exact in their
// shortest digits instead of printing the binary value's full expansion.
template <typename T>
ShortestDecimal Digits(T value) {
  // Ample room: the longest double here, such as "-1.7976931348623157e+308", takes 24 characters.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view text(buf, result.ptr - buf);
  ShortestDecimal out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  const std::string_view mantissa = text.substr(0, e);
  for (char c : mantissa) {
    if (c != '.') out.digits.push_back(c);
  }
  int exponent = 0;
  // from_chars() accepts "-" but no leading "+", so a plus sign is skipped.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  // Zero has no digits but keeps its sign, so -0.0 prints as "-0".
  if (out.digits == "0") {
    out.digits.clear();
    out.point = 0;
  } else {
    // `point` counts the digits before the decimal point: 1234.5 arrives as "1.2345e+03" and gives
    // digits "12345" with point 4.
    out.point = exponent + 1;
  }
  return out;
}

void AppendE(std::string& out, const ShortestDecimal& d) {
  out.push_back(d.digits.empty() ? '0' : d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  int exponent = d.digits.empty() ? 0 : d.point - 1;
  out.push_back(exponent < 0 ? '-' : '+');
  exponent = std::abs(exponent);
  // Pads the exponent to at least two digits, as in "1e+06".
  if (exponent < 10) out.push_back('0');
  out += std::to_string(exponent);
}

void AppendF(std::string& out, const ShortestDecimal& d) {
  const int nd = static_cast<int>(d.digits.size());
  // Digits "12" with point 4 give "12" plus two zeros, "1200".
  if (d.point > 0) {
    const int whole = std::min(nd, d.point);
    out.append(d.digits, 0, whole);
    out.append(d.point - whole, '0');
  } else {
    out.push_back('0');
  }
  const int fraction = std::max(nd - d.point, 0);
  if (fraction > 0) {
    out.push_back('.');
    for (int i = 1; i <= fraction; ++i) {
      // `j` is negative for zeros ahead of the first digit: "12" with point -2 has 4 decimals, `j`
      // runs from -2 to 1, and the result is "0.0012".
      const int j = d.point + i - 1;
      out.push_back(j >= 0 && j < nd ? d.digits[j] : '0');
    }
  }
}

template <typename T>
std::string Format(T value, char format) {
  // Must come before Digits, which relies on an exponent being present.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const ShortestDecimal d = Digits(value);
  std::string out;
  if (d.negative) out.push_back('-');
  if (format == 'g') {
    const int exponent = d.point - 1;
    // 123456 stays positional and 1000000 becomes "1e+06"; 0.0001 stays and 0.00001 becomes
    // "1e-05".
    format = (exponent < -4 || exponent >= 6) && !d.digits.empty() ? 'e' : 'f';
  }
  if (format == 'e') {
    AppendE(out, d);
  } else {
    AppendF(out, d);
  }
  return out;
}

}  // namespace

ShortestDecimal ShortestDigits(double value) { return Digits(value); }
// Not widened to double: 0.1f has the single digit "1", but as a double it would need
// "10000000149011612".
ShortestDecimal ShortestDigits(float value) { return Digits(value); }

std::string FormatFloat(double value, char format) { return Format(value, format); }
std::string FormatFloat(float value, char format) { return Format(value, format); }

}  // namespace vornal::util
