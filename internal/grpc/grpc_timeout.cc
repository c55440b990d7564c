#include "internal/grpc/grpc_timeout.h"

#include <cstdint>
#include <limits>

#include "absl/status/status.h"

namespace vornal::grpc {

absl::StatusOr<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value) {
  if (value.size() < 2 || value.size() > 9) {
    return absl::InvalidArgumentError("malformed grpc-timeout");
  }
  int64_t amount = 0;
  for (char c : value.substr(0, value.size() - 1)) {
    if (c < '0' || c > '9') return absl::InvalidArgumentError("malformed grpc-timeout");
    amount = amount * 10 + (c - '0');
  }
  int64_t unit_ns = 0;
  switch (value.back()) {
    case 'H':
      unit_ns = int64_t{3600} * 1000 * 1000 * 1000;
      break;
    case 'M':
      unit_ns = int64_t{60} * 1000 * 1000 * 1000;
      break;
    case 'S':
      unit_ns = 1000 * 1000 * 1000;
      break;
    case 'm':
      unit_ns = 1000 * 1000;
      break;
    case 'u':
      unit_ns = 1000;
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return absl::InvalidArgumentError("malformed grpc-timeout");
  }
  // At most 8 digits: amount < 1e8, so only the product can overflow.
  if (amount > std::numeric_limits<int64_t>::max() / unit_ns) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(amount * unit_ns);
}

}  // namespace vornal::grpc
