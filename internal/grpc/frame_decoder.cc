#include "internal/grpc/frame_decoder.h"

#include <algorithm>
#include <cstring>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace vornal::grpc {
namespace {
// The smallest room handed out for a split payload.
constexpr size_t kMinRoom = 16 * 1024;
}  // namespace

FrameDecoder::FrameDecoder(size_t max_message_size) : max_message_size_(max_message_size) {}

absl::Status FrameDecoder::ParseHeader(const char* header) {
  const auto flag = static_cast<unsigned char>(header[0]);
  if (flag > 1) {
    return absl::InternalError(absl::StrCat("received unexpected payload format ", flag));
  }
  compressed_ = flag == 1;
  payload_len_ = (uint32_t{static_cast<unsigned char>(header[1])} << 24) |
                 (uint32_t{static_cast<unsigned char>(header[2])} << 16) |
                 (uint32_t{static_cast<unsigned char>(header[3])} << 8) |
                 uint32_t{static_cast<unsigned char>(header[4])};
  if (payload_len_ > max_message_size_) {
    return absl::ResourceExhaustedError(absl::StrCat(
        "received message larger than max (", payload_len_, " vs. ", max_message_size_, ")"));
  }
  return absl::OkStatus();
}

void FrameDecoder::Reserve(size_t n) {
  if (capacity_ - gathered_ >= n) return;
  // Doubling, but never past the message being gathered.
  const size_t capacity = std::max(gathered_ + n, std::min<size_t>(2 * capacity_, payload_len_));
  auto grown = std::make_unique_for_overwrite<char[]>(capacity);
  if (gathered_ != 0) std::memcpy(grown.get(), buffer_.get(), gathered_);
  buffer_ = std::move(grown);
  capacity_ = capacity;
}

std::span<char> FrameDecoder::PayloadRoom() {
  if (header_len_ < kHeaderSize) return {};
  const size_t missing = payload_len_ - gathered_;
  const size_t room = std::min(missing, std::max(kMinRoom, gathered_));
  Reserve(room);
  return {buffer_.get() + gathered_, room};
}

void FrameDecoder::CommitPayload(size_t n) { gathered_ += n; }

void FrameDecoder::ReleaseBuffer(size_t keep) {
  if (header_len_ != 0 || capacity_ <= keep) return;
  buffer_.reset();
  capacity_ = 0;
  gathered_ = 0;
}

absl::StatusOr<std::optional<Frame>> FrameDecoder::Next(std::string_view& input) {
  // Fast path: a whole message at the front of the input needs no copy.
  if (header_len_ == 0 && input.size() >= kHeaderSize) {
    if (absl::Status s = ParseHeader(input.data()); !s.ok()) return s;
    if (input.size() - kHeaderSize >= payload_len_) {
      Frame frame{compressed_, input.substr(kHeaderSize, payload_len_)};
      input.remove_prefix(kHeaderSize + payload_len_);
      return frame;
    }
    header_len_ = kHeaderSize;
    input.remove_prefix(kHeaderSize);
    gathered_ = 0;
  }
  if (header_len_ < kHeaderSize) {
    const size_t n = std::min(kHeaderSize - header_len_, input.size());
    std::memcpy(header_ + header_len_, input.data(), n);
    header_len_ += n;
    input.remove_prefix(n);
    if (header_len_ < kHeaderSize) return std::nullopt;
    if (absl::Status s = ParseHeader(header_); !s.ok()) return s;
    gathered_ = 0;
  }
  const size_t n = std::min<size_t>(payload_len_ - gathered_, input.size());
  if (n != 0) {
    Reserve(n);
    std::memcpy(buffer_.get() + gathered_, input.data(), n);
    gathered_ += n;
    input.remove_prefix(n);
  }
  if (gathered_ < payload_len_) return std::nullopt;
  header_len_ = 0;
  return Frame{compressed_, std::string_view(buffer_.get(), gathered_)};
}

}  // namespace vornal::grpc
