/*
 * Makes and recognises the end-of-stream status by code and text together, so other OutOfRange
 * errors stay errors.
 */
#include "internal/grpc/server_stream.h"

namespace vornal::grpc {
namespace {
constexpr char kEndOfStream[] = "EOF";
}  // namespace

absl::Status EndOfStream() { return absl::OutOfRangeError(kEndOfStream); }

bool IsEndOfStream(const absl::Status& status) {
  return status.code() == absl::StatusCode::kOutOfRange && status.message() == kEndOfStream;
}

}  // namespace vornal::grpc
