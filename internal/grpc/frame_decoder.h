#ifndef VORNAL_INTERNAL_GRPC_FRAME_DECODER_H_
#define VORNAL_INTERNAL_GRPC_FRAME_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"

namespace vornal::grpc {

// One length-prefixed message as it arrived: the compressed flag and the payload, still
// compressed when the flag is set.
struct Frame {
  bool compressed = false;
  // Borrows from the input handed to FrameDecoder::Next() or from the decoder itself;
  // valid until the next call to Next() and while that input lives.
  std::string_view payload;
};

// Splits a request body, in whatever pieces it arrives, into gRPC messages (a flag byte, a
// 4-byte big-endian length, the payload).
//
// A message that lies whole inside one input piece is handed out as a view of that piece;
// only a message split across pieces is gathered into the decoder's own buffer, which grows
// with the bytes received rather than with the length a peer claims.
//
// Thread-safety: none; one decoder belongs to one call.
class FrameDecoder {
 public:
  // Messages longer than `max_message_size` bytes are refused.
  explicit FrameDecoder(size_t max_message_size);

  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // Takes bytes from the front of `input` (advancing it) until one message is complete and
  // returns it, or returns nullopt once `input` is used up without completing one.
  // Errors (after which the decoder must not be used again): ResourceExhausted for a
  // declared length over the limit, Internal for a flag byte other than 0 or 1.
  absl::StatusOr<std::optional<Frame>> Next(std::string_view& input);

  // While a split payload is being gathered: room for more of it, which the caller may fill
  // straight from the body (and then call CommitPayload() with the bytes filled) instead of
  // passing them through Next(), sparing large messages a copy. Empty at other times. The
  // room grows with what has arrived, so a peer's claimed length alone allocates little.
  std::span<char> PayloadRoom();
  // REQUIRES: n <= PayloadRoom().size() of the last call. Afterwards call Next() (with any
  // input, also empty) to collect a message that is now complete.
  void CommitPayload(size_t n);

  // True when no message is partly received: the body may end here.
  bool AtMessageBoundary() const { return header_len_ == 0; }

  size_t max_message_size() const { return max_message_size_; }

  // The declared length of the message being received, once its header is in; 0 before.
  size_t PendingPayloadSize() const { return header_len_ == kHeaderSize ? payload_len_ : 0; }
  // Frees the gathering buffer when it is larger than `keep` bytes and no message is partly
  // received (the last frame's payload is then no longer valid).
  void ReleaseBuffer(size_t keep);

 private:
  static constexpr size_t kHeaderSize = 5;

  // Reads the flag and length from `header_`; checks them.
  absl::Status ParseHeader(const char* header);
  // Makes room for at least `n` more gathered bytes.
  void Reserve(size_t n);

  const size_t max_message_size_;
  char header_[kHeaderSize];
  // Bytes of the current header received so far; kHeaderSize once the payload is due.
  size_t header_len_ = 0;
  bool compressed_ = false;
  uint32_t payload_len_ = 0;
  // The part of a split payload received so far: gathered_ bytes of a block of capacity_
  // (left uninitialised beyond them, as it is filled by reads).
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t gathered_ = 0;
};

}  // namespace vornal::grpc

#endif  // VORNAL_INTERNAL_GRPC_FRAME_DECODER_H_
