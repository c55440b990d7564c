#ifndef VORNAL_INTERNAL_GRPC_GRPC_TIMEOUT_H_
#define VORNAL_INTERNAL_GRPC_GRPC_TIMEOUT_H_

#include <chrono>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::grpc {

// Parses a "grpc-timeout" header value: 1 to 8 ASCII digits and a unit (H hours, M minutes,
// S seconds, m milliseconds, u microseconds, n nanoseconds). Values past what nanoseconds
// hold saturate at nanoseconds::max(). Anything else is InvalidArgument.
absl::StatusOr<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view value);

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_GRPC_TIMEOUT_H_
