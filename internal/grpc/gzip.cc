#include "internal/grpc/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "absl/strings/str_cat.h"

namespace vornal::grpc {
namespace {

// zlib's window bits plus 16 selects the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr size_t kInflateStep = 64 * 1024;

}  // namespace

absl::Status GzipCompress(std::string_view in, std::string* out) {
  if (in.size() > UINT_MAX) return absl::InvalidArgumentError("message too large to compress");
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return absl::InternalError("gzip: deflateInit failed");
  }
  const size_t start = out->size();
  const uLong bound = deflateBound(&zs, static_cast<uLong>(in.size()));
  out->resize(start + bound);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out->data() + start);
  zs.avail_out = static_cast<uInt>(bound);
  const int rc = deflate(&zs, Z_FINISH);
  const size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out->resize(start);
    return absl::InternalError("gzip: deflate failed");
  }
  out->resize(start + written);
  return absl::OkStatus();
}

absl::Status GzipDecompress(std::string_view in, size_t max_size, std::string* out) {
  return GzipDecompress(
      in, max_size, [](size_t) { return true; }, out);
}

absl::Status GzipDecompress(std::string_view in, size_t max_size,
                            absl::FunctionRef<bool(size_t)> reserve, std::string* out) {
  out->clear();
  if (in.size() > UINT_MAX) return absl::InternalError("gzip: input too large");
  z_stream zs{};
  if (inflateInit2(&zs, kGzipWindowBits) != Z_OK) {
    return absl::InternalError("gzip: inflateInit failed");
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  absl::Status status;
  for (;;) {
    // One byte past the limit tells "exactly the limit" from "over it".
    const size_t room = std::min(kInflateStep, max_size + 1 - out->size());
    const size_t used = out->size();
    if (!reserve(used + room)) {
      status = absl::ResourceExhaustedError(
          "received decompressed message past the caller's share of held memory");
      break;
    }
    out->resize(used + room);
    zs.next_out = reinterpret_cast<Bytef*>(out->data() + used);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out->resize(used + (room - zs.avail_out));
    if (out->size() > max_size) {
      status = absl::ResourceExhaustedError(
          absl::StrCat("received decompressed message larger than max (", max_size, ")"));
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in != 0) status = absl::InternalError("gzip: trailing data after message");
      break;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      status = absl::InternalError("gzip: truncated message");
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      status = absl::InternalError(
          absl::StrCat("gzip: invalid data: ", zs.msg != nullptr ? zs.msg : "error"));
      break;
    }
  }
  inflateEnd(&zs);
  if (!status.ok()) out->clear();
  return status;
}

}  // namespace vornal::grpc
