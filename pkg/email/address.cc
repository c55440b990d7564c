#include "pkg/email/address.h"

namespace vornal::email {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

absl::StatusOr<std::string> ParseAddress(std::string_view text) {
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return absl::InvalidArgumentError("malformed e-mail address: it holds a control character");
    }
  }
  std::string_view address = Trim(text);
  if (!address.empty() && address.back() == '>') {
    const size_t open = address.rfind('<');
    if (open == std::string_view::npos) {
      return absl::InvalidArgumentError("malformed e-mail address: unbalanced angle brackets");
    }
    address = address.substr(open + 1, address.size() - open - 2);
  }
  for (char c : address) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == ' ' || c == '<' || c == '>') {
      return absl::InvalidArgumentError(
          "malformed e-mail address: it holds a control character, space or angle bracket");
    }
  }
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
    return absl::InvalidArgumentError("malformed e-mail address: expected local-part@domain");
  }
  return std::string(address);
}

}  // namespace vornal::email
