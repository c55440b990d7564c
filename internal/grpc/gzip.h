#ifndef VORNAL_INTERNAL_GRPC_GZIP_H_
#define VORNAL_INTERNAL_GRPC_GZIP_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"

namespace vornal::grpc {

// gzip (RFC 1952) of one message payload, as the "gzip" message encoding carries it.

// Appends the gzip form of `in` to `out`.
absl::Status GzipCompress(std::string_view in, std::string* out);

// Replaces `out` with the decompressed `in`. ResourceExhausted once the result would pass
// `max_size` bytes (checked while inflating, so a small bomb costs no more than the limit);
// Internal for data that is not one complete gzip member.
absl::Status GzipDecompress(std::string_view in, size_t max_size, std::string* out);
// As above, and `reserve(n)` is asked before the result grows to `n` bytes: a refusal stops
// inflating there with ResourceExhausted, so what a message may inflate to is counted as it
// grows.
absl::Status GzipDecompress(std::string_view in, size_t max_size,
                            absl::FunctionRef<bool(size_t)> reserve, std::string* out);

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_GZIP_H_
