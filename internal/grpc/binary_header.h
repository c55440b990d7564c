#ifndef VORNAL_INTERNAL_GRPC_BINARY_HEADER_H_
#define VORNAL_INTERNAL_GRPC_BINARY_HEADER_H_

#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::grpc {

// Metadata keys ending in "-bin" carry bytes, base64-coded in their header fields.
bool IsBinaryHeader(std::string_view key);

// The header form of binary metadata: base64 without padding, as peers should send it.
std::string EncodeBinaryHeader(std::string_view bytes);

// Decodes a binary header value, padded or not. InvalidArgument for anything else.
absl::StatusOr<std::string> DecodeBinaryHeader(std::string_view value);

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_BINARY_HEADER_H_
