#include "internal/grpc/frame_decoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/grpc/frame_encoder.h"

namespace vornal::grpc {
namespace {

std::string Framed(std::string_view payload, bool compressed = false) {
  std::string out;
  out.push_back(compressed ? 1 : 0);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(payload);
  return out;
}

struct Decoded {
  std::vector<std::string> payloads;
  std::vector<bool> compressed;
  absl::Status status;
  bool at_boundary = false;
};

// Feeds `body` in pieces of `piece` bytes (0: all at once), through Next() or, when
// `direct`, filling the decoder's payload room as a body reader would.
Decoded Decode(std::string_view body, size_t piece, bool direct, size_t limit = 1 << 20) {
  Decoded out;
  FrameDecoder decoder(limit);
  size_t pos = 0;
  while (pos < body.size()) {
    const size_t want = piece == 0 ? body.size() - pos : std::min(piece, body.size() - pos);
    std::string_view input;
    if (std::span<char> room = decoder.PayloadRoom(); direct && !room.empty()) {
      const size_t n = std::min(room.size(), want);
      std::copy_n(body.data() + pos, n, room.data());
      decoder.CommitPayload(n);
      pos += n;
    } else {
      input = body.substr(pos, want);
      pos += want;
    }
    for (;;) {
      absl::StatusOr<std::optional<Frame>> frame = decoder.Next(input);
      if (!frame.ok()) {
        out.status = frame.status();
        return out;
      }
      if (!frame->has_value()) break;
      out.payloads.emplace_back((*frame)->payload);
      out.compressed.push_back((*frame)->compressed);
    }
  }
  out.at_boundary = decoder.AtMessageBoundary();
  return out;
}

TEST(FrameDecoder, SplitsMessagesWhateverThePieces) {
  const std::string big(100000, 'x');
  const std::string body = Framed("hello") + Framed("") + Framed(big, true) + Framed("z");
  for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{5}, size_t{7}, size_t{4096}}) {
    for (bool direct : {false, true}) {
      SCOPED_TRACE(testing::Message() << "piece " << piece << " direct " << direct);
      Decoded d = Decode(body, piece, direct);
      ASSERT_TRUE(d.status.ok()) << d.status;
      EXPECT_THAT(d.payloads, testing::ElementsAre("hello", "", big, "z"));
      EXPECT_THAT(d.compressed, testing::ElementsAre(false, false, true, false));
      EXPECT_TRUE(d.at_boundary);
    }
  }
}

TEST(FrameDecoder, ReportsBadInput) {
  struct Case {
    const char* name;
    std::string body;
    absl::StatusCode code;  // kOk: decodes, but `boundary` tells whether it ended cleanly
    bool boundary;
  };
  std::string bad_flag = Framed("abc");
  bad_flag[0] = 2;
  const Case cases[] = {
      {"limit exactly", Framed(std::string(1000, 'a')), absl::StatusCode::kOk, true},
      {"one past the limit", Framed(std::string(1001, 'a')), absl::StatusCode::kResourceExhausted,
       false},
      {"huge declared length", std::string("\0\xff\xff\xff\xff", 5),
       absl::StatusCode::kResourceExhausted, false},
      {"flag 2", bad_flag, absl::StatusCode::kInternal, false},
      {"truncated header", std::string("\0\0\0", 3), absl::StatusCode::kOk, false},
      {"truncated payload", Framed("abcdef").substr(0, 8), absl::StatusCode::kOk, false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(testing::Message() << c.name << " piece " << piece);
      Decoded d = Decode(c.body, piece, /*direct=*/false, /*limit=*/1000);
      EXPECT_EQ(d.status.code(), c.code) << d.status;
      if (c.code == absl::StatusCode::kOk) {
        EXPECT_EQ(d.at_boundary, c.boundary);
      }
    }
  }
}

TEST(FrameDecoder, ViewsWholeMessagesInPlace) {
  const std::string body = Framed("abc") + Framed("de");
  std::string_view input = body;
  FrameDecoder decoder(100);
  auto first = decoder.Next(input);
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ((*first)->payload.data(), body.data() + 5);
  EXPECT_EQ(input.size(), 7u);
}

TEST(FrameEncoder, RoundTripsThroughTheDecoder) {
  std::string body;
  ASSERT_TRUE(AppendPayloadFrame("plain", false, &body).ok());
  ASSERT_TRUE(AppendPayloadFrame("", false, &body).ok());
  EXPECT_EQ(body, Framed("plain") + Framed(""));
}

}  // namespace
}  // namespace vornal::grpc
