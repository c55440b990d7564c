#ifndef VORNAL_CMD_API_RESTENDPOINT_DURATION_H_
#define VORNAL_CMD_API_RESTENDPOINT_DURATION_H_

#include <string_view>

#include "absl/status/statusor.h"
#include "absl/time/time.h"

namespace vornal::restendpoint {

// Parses a period in Go's duration syntax, which the stream clients have always sent: an
// optional sign, then one or more decimal numbers, each with an optional fraction and a unit
// ("ns", "us" (also with U+00B5 or U+03BC for the "u"), "ms", "s", "m", "h"), as in "300ms",
// "1.5h" or "2h45m"; "0" alone needs no unit. The value must fit a signed 64-bit count of
// nanoseconds. Failures are InvalidArgument with Go's texts, which clients show as sent:
//   time: invalid duration "abc"
//   time: missing unit in duration "5"
//   time: unknown unit "x" in duration "1x"
absl::StatusOr<absl::Duration> ParseDuration(std::string_view text);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_DURATION_H_
