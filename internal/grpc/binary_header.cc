#include "internal/grpc/binary_header.h"

#include "absl/status/status.h"
#include "absl/strings/escaping.h"

namespace vornal::grpc {

bool IsBinaryHeader(std::string_view key) { return key.ends_with("-bin"); }

std::string EncodeBinaryHeader(std::string_view bytes) {
  std::string out = absl::Base64Escape(absl::string_view(bytes.data(), bytes.size()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

absl::StatusOr<std::string> DecodeBinaryHeader(std::string_view value) {
  // absl's decoder also skips white space, which no header value may carry here.
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) return absl::InvalidArgumentError("malformed binary metadata value");
  }
  std::string out;
  if (!absl::Base64Unescape(absl::string_view(value.data(), value.size()), &out)) {
    return absl::InvalidArgumentError("malformed binary metadata value");
  }
  return out;
}

}  // namespace vornal::grpc
