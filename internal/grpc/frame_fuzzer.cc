// Feeds arbitrary bodies, in arbitrary pieces, to the frame decoder and inflates what it
// hands out, checking that every message stays within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/grpc/frame_decoder.h"
#include "internal/grpc/gzip.h"

namespace {
constexpr size_t kLimit = 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the piece size, so splits land everywhere.
  const size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  vornal::grpc::FrameDecoder decoder(kLimit);
  std::string inflated;
  bool direct = (data[0] & 0x80) != 0;
  while (!body.empty()) {
    std::string_view input;
    if (std::span<char> room = decoder.PayloadRoom(); direct && !room.empty()) {
      const size_t n = std::min({room.size(), body.size(), piece});
      std::copy_n(body.data(), n, room.data());
      decoder.CommitPayload(n);
      body.remove_prefix(n);
    } else {
      const size_t n = std::min(piece, body.size());
      input = body.substr(0, n);
      body.remove_prefix(n);
    }
    for (;;) {
      auto frame = decoder.Next(input);
      if (!frame.ok()) return 0;
      if (!frame->has_value()) break;
      if ((*frame)->payload.size() > kLimit) std::abort();
      if ((*frame)->compressed) {
        if (vornal::grpc::GzipDecompress((*frame)->payload, kLimit, &inflated).ok() &&
            inflated.size() > kLimit) {
          std::abort();
        }
      }
    }
  }
  return 0;
}
