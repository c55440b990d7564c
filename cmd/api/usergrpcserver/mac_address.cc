#include "cmd/api/usergrpcserver/mac_address.h"

#include <cstddef>

#include "absl/strings/ascii.h"

namespace vornal::usergrpcserver {
namespace {

bool IsOctetCount(std::size_t octets) { return octets == 6 || octets == 8 || octets == 20; }

// Groups of `digits` hexadecimal digits, `separator` between every two.
bool IsGrouped(std::string_view text, std::size_t digits, char separator) {
  const std::size_t stride = digits + 1;
  if ((text.size() + 1) % stride != 0) return false;
  if (!IsOctetCount((text.size() + 1) / stride * digits / 2)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % stride == digits) {
      if (text[i] != separator) return false;
    } else if (!absl::ascii_isxdigit(static_cast<unsigned char>(text[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsMacAddress(std::string_view text) {
  // Six octets in dotted form: three groups of four digits and two dots.
  constexpr std::size_t kShortest = 14;
  if (text.size() < kShortest) return false;
  if (text[2] == ':' || text[2] == '-') return IsGrouped(text, 2, text[2]);
  if (text[4] == '.') return IsGrouped(text, 4, '.');
  return false;
}

}  // namespace vornal::usergrpcserver
