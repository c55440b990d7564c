/*
 * Checks the trailer values and reads the serialized details back with protobuf's low-level wire
 * reader, matching fields by the numbers 1, 2 and 3. The first two tests compare fixed inputs with
 * the expected header text and follow one payload through base64 and back. The last runs statuses
 * with internal and foreign payloads through SerializeStatusDetails() and DecodeDetails(), then
 * checks that StatusTrailers() agrees on whether a details field is due.
 */
#include "internal/grpc/status_trailers.h"

#include <gmock/gmock.h>
#include <google/protobuf/any.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "absl/strings/cord.h"
#include "internal/grpc/binary_header.h"

namespace vornal::grpc {
namespace {

using testing::ElementsAre;
using testing::Pair;

TEST(PercentEncodeGrpcMessage, Table) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The last input gives its length, 4, because a plain C string would end at its leading NUL. It
  // also covers the edges of the printable range: 0x7F is escaped, while "~" (0x7E) and space
  // (0x20) pass unchanged.
  const Case cases[] = {
      {"plain text: ok!", "plain text: ok!"},
      {"100%", "100%25"},
      {"a\nb\tc", "a%0Ab%09c"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {std::string("\0\x7f~ ", 4), "%00%7F~ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(PercentEncodeGrpcMessage(c.in), c.want);
  }
}

TEST(StatusTrailers, CodeMessageAndDetails) {
  // An OK status still gets "grpc-status"; ElementsAre also proves that no other field is added.
  EXPECT_THAT(StatusTrailers(absl::OkStatus()), ElementsAre(Pair("grpc-status", "0")));
  EXPECT_THAT(StatusTrailers(absl::NotFoundError("no such 100% thing")),
              ElementsAre(Pair("grpc-status", "5"), Pair("grpc-message", "no such 100%25 thing")));
  // 42 lies outside 0 to 16, so the wire code is 2 while the message is kept.
  EXPECT_THAT(StatusTrailers(absl::Status(static_cast<absl::StatusCode>(42), "odd")),
              ElementsAre(Pair("grpc-status", "2"), Pair("grpc-message", "odd")));

  absl::Status status = absl::InvalidArgumentError("bad field");
  status.SetPayload("type.googleapis.com/google.rpc.BadRequest", absl::Cord("\x0a\x02hi"));
  std::vector<HeaderField> trailers = StatusTrailers(status);
  // Ends the test on a wrong count, since the lines below index trailers[2].
  ASSERT_EQ(trailers.size(), 3u);
  EXPECT_EQ(trailers[2].first, "grpc-status-details-bin");
  absl::StatusOr<std::string> details = DecodeBinaryHeader(trailers[2].second);
  ASSERT_TRUE(details.ok());

  // Read the google.rpc.Status back field by field.
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(details->data()),
                                            static_cast<int>(details->size()));
  int32_t code = 0;
  std::string message;
  std::vector<google::protobuf::Any> anys;
  // ReadTag() answers 0 at the end of the input and also for an unreadable tag, so the checks
  // after the loop are what catch details that stop early.
  while (uint32_t tag = in.ReadTag()) {
    switch (WireFormatLite::GetTagFieldNumber(tag)) {
      case 1: {
        // Kept in a variable because the comma between the template arguments would split the
        // macro's argument in two.
        const bool ok =
            WireFormatLite::ReadPrimitive<int32_t, WireFormatLite::TYPE_INT32>(&in, &code);
        ASSERT_TRUE(ok);
        break;
      }
      case 2:
        ASSERT_TRUE(WireFormatLite::ReadString(&in, &message));
        break;
      case 3:
        ASSERT_TRUE(WireFormatLite::ReadMessage(&in, &anys.emplace_back()));
        break;
      default:
        FAIL() << "unexpected field " << tag;
    }
  }
  EXPECT_EQ(code, 3);
  EXPECT_EQ(message, "bad field");
  ASSERT_EQ(anys.size(), 1u);
  EXPECT_EQ(anys[0].type_url(), "type.googleapis.com/google.rpc.BadRequest");
  EXPECT_EQ(anys[0].value(), "\x0a\x02hi");
}

// google.rpc.Status read back field by field.
struct DecodedDetails {
  // Stays 0 when the field is absent, which is how the serializer writes a zero code.
  int32_t code = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> details;  // type URL, value
};

// Uses EXPECT_TRUE and ADD_FAILURE() because ASSERT_TRUE and FAIL() return without a value, which
// does not compile in a function that returns one.
DecodedDetails DecodeDetails(const std::string& bytes) {
  using google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  DecodedDetails out;
  while (uint32_t tag = in.ReadTag()) {
    switch (WireFormatLite::GetTagFieldNumber(tag)) {
      case 1:
        // The extra parentheses keep the template's comma from splitting the macro's argument.
        EXPECT_TRUE(
            (WireFormatLite::ReadPrimitive<int32_t, WireFormatLite::TYPE_INT32>(&in, &out.code)));
        break;
      case 2:
        EXPECT_TRUE(WireFormatLite::ReadString(&in, &out.message));
        break;
      case 3: {
        google::protobuf::Any any;
        EXPECT_TRUE(WireFormatLite::ReadMessage(&in, &any));
        out.details.emplace_back(any.type_url(), any.value());
        break;
      }
      default:
        ADD_FAILURE() << "unexpected field " << tag;
        // The unexpected field's bytes were not skipped, so reading on would take them for tags.
        return out;
    }
  }
  return out;
}

// Our markers (a store error's, an agent's status relayed through the tunnel, a missing
// agent answer) tell callers in process what a status is; a gRPC caller gets the code, the
// message and the details of whoever produced the status, nothing of ours.
TEST(StatusTrailers, InternalMarkersStayOutOfTheDetails) {
  struct Case {
    const char* name;
    absl::Status status;
    std::vector<std::pair<std::string, std::string>> want_details;
  };
  absl::Status agent(absl::StatusCode::kNotFound, "no bus");
  agent.SetPayload("type.googleapis.com/google.rpc.ErrorInfo", absl::Cord("\x0a\x03bus"));
  // A payload with an empty value is still a payload: only the prefix filter keeps this one out of
  // the details.
  agent.SetPayload("type.vornal.dev/vornal.agent.AgentStatus", absl::Cord());
  absl::Status store_error(absl::StatusCode::kNotFound, "not found");
  store_error.SetPayload("type.vornal.dev/vornal.dao.StoreError", absl::Cord("ErrNotFound"));
  absl::Status no_answer(absl::StatusCode::kUnknown, "Failed to receive a response from agent");
  no_answer.SetPayload("type.vornal.dev/vornal.agent.NoAgentResponse", absl::Cord());
  absl::Status lookalike(absl::StatusCode::kInternal, "x");
  // Shares "type.vornal.dev" with the internal prefix but goes on with "." where the prefix has
  // "/", so it must reach the client.
  lookalike.SetPayload("type.vornal.dev.example.com/Foreign", absl::Cord("v"));
  const Case cases[] = {
      {"an agent's status", agent, {{"type.googleapis.com/google.rpc.ErrorInfo", "\x0a\x03bus"}}},
      {"a store error", store_error, {}},
      {"no agent answer", no_answer, {}},
      {"another host's type URL", lookalike, {{"type.vornal.dev.example.com/Foreign", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedDetails decoded = DecodeDetails(SerializeStatusDetails(c.status));
    EXPECT_EQ(decoded.code, static_cast<int32_t>(c.status.code()));
    EXPECT_EQ(decoded.message, c.status.message());
    // Each case expects one detail at most, so the comparison does not depend on the order in
    // which a status lists its payloads.
    EXPECT_EQ(decoded.details, c.want_details);

    const std::vector<HeaderField> trailers = StatusTrailers(c.status);
    const bool has_details_header =
        std::any_of(trailers.begin(), trailers.end(),
                    [](const HeaderField& f) { return f.first == "grpc-status-details-bin"; });
    // With only internal markers the field must be missing altogether, not sent with just the code
    // and message.
    EXPECT_EQ(has_details_header, !c.want_details.empty());
  }
}

}  // namespace
}  // namespace vornal::grpc
