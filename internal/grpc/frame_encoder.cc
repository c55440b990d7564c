#include "internal/grpc/frame_encoder.h"

#include <google/protobuf/message_lite.h>

#include <climits>
#include <cstdint>

#include "internal/grpc/gzip.h"

namespace vornal::grpc {
namespace {

constexpr size_t kHeaderSize = 5;

void WriteHeader(bool compressed, size_t length, char* at) {
  at[0] = compressed ? 1 : 0;
  at[1] = static_cast<char>((length >> 24) & 0xff);
  at[2] = static_cast<char>((length >> 16) & 0xff);
  at[3] = static_cast<char>((length >> 8) & 0xff);
  at[4] = static_cast<char>(length & 0xff);
}

absl::Status TooLarge() { return absl::InvalidArgumentError("message too large for a gRPC frame"); }

// Compresses `payload` into `out` behind a prefix.
absl::Status AppendGzipFrame(std::string_view payload, std::string* out) {
  const size_t start = out->size();
  out->resize(start + kHeaderSize);
  if (absl::Status s = GzipCompress(payload, out); !s.ok()) {
    out->resize(start);
    return s;
  }
  const size_t length = out->size() - start - kHeaderSize;
  if (length > UINT32_MAX) {
    out->resize(start);
    return TooLarge();
  }
  WriteHeader(true, length, out->data() + start);
  return absl::OkStatus();
}

}  // namespace

absl::Status AppendMessageFrame(const google::protobuf::MessageLite& msg, bool gzip,
                                std::string* out) {
  const size_t size = msg.ByteSizeLong();
  // Protobuf serializes at most 2 GiB.
  if (size > INT_MAX) return TooLarge();
  if (gzip) {
    std::string plain;
    plain.resize(size);
    msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(plain.data()));
    return AppendGzipFrame(plain, out);
  }
  const size_t start = out->size();
  out->resize(start + kHeaderSize + size);
  WriteHeader(false, size, out->data() + start);
  msg.SerializeWithCachedSizesToArray(
      reinterpret_cast<uint8_t*>(out->data() + start + kHeaderSize));
  return absl::OkStatus();
}

absl::Status AppendPayloadFrame(std::string_view payload, bool gzip, std::string* out) {
  if (payload.size() > UINT32_MAX) return TooLarge();
  if (gzip) return AppendGzipFrame(payload, out);
  const size_t start = out->size();
  out->resize(start + kHeaderSize);
  WriteHeader(false, payload.size(), out->data() + start);
  out->append(payload);
  return absl::OkStatus();
}

}  // namespace vornal::grpc
