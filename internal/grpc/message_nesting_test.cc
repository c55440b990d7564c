#include "internal/grpc/message_nesting.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "generated/google/rpc/status.pb.h"
#include "google/protobuf/struct.pb.h"
#include "google/protobuf/util/message_differencer.h"
#include "google/protobuf/wrappers.pb.h"
#include "gtest/gtest.h"
#include "internal/generated/vornal/agent/v1/tunnel_json.h"
#include "internal/grpc/testing/nested_messages.h"
#include "internal/sched/testing/stack_use.h"

namespace vornal::grpc {
namespace {

namespace pb = ::google::protobuf;
using nested::AnyOfValue;
using nested::LengthDelimited;
using nested::NestedAny;
using nested::NestedGroups;
using nested::NestedListValue;
using nested::NestedStruct;

// google.rpc.Status{code: 2, details: [each of `anys`]}.
std::string StatusWith(std::initializer_list<std::string> anys) {
  std::string status("\x08\x02", 2);
  for (const std::string& any : anys) status += LengthDelimited(3, any);
  return status;
}

// A tunnel reply (response_to_id 1) whose error is `status`.
std::string ReplyWith(const std::string& status) {
  return std::string("\x10\x01", 2) + LengthDelimited(8, status);
}

TEST(MessageNestingTest, CountsEveryLevelAlike) {
  const pb::Descriptor& status = *google::rpc::Status::descriptor();
  const pb::Descriptor& value = *pb::Value::descriptor();
  const pb::Descriptor& string_value = *pb::StringValue::descriptor();
  struct Case {
    const char* name;
    const pb::Descriptor& type;
    std::string wire;
    bool accepted;
  };
  const Case cases[] = {
      // Status, then an Any a level, then the StringValue inside the innermost.
      {"anys at the bound", status, StatusWith({NestedAny(63)}), true},
      {"anys one past", status, StatusWith({NestedAny(64)}), false},
      {"anys far past", status, StatusWith({NestedAny(50000)}), false},
      {"the deep detail after a shallow one", status, StatusWith({NestedAny(1), NestedAny(64)}),
       false},
      {"after a detail that cannot be read", status,
       StatusWith(
           {LengthDelimited(1, nested::kAnyUrl) + LengthDelimited(2, "\x0a\x05"), NestedAny(64)}),
       false},
      {"an Any under another prefix", status,
       StatusWith({LengthDelimited(1, "example.com/google.protobuf.Any") +
                   LengthDelimited(2, NestedAny(64))}),
       false},
      {"an Any of a type nobody knows is opaque", status,
       StatusWith({LengthDelimited(1, "type.googleapis.com/no.such.Type") +
                   LengthDelimited(2, std::string(100000, '\x0a'))}),
       true},
      // Value, ListValue, Value...
      {"lists at the bound", value, NestedListValue(32), true},
      {"lists one past", value, NestedListValue(33), false},
      // Value, Struct, map entry, Value...
      {"structs at the bound", value, NestedStruct(21), true},
      {"structs one past", value, NestedStruct(22), false},
      {"a Struct inside an Any", status, StatusWith({AnyOfValue(NestedStruct(22))}), false},
      {"unknown groups at the bound", string_value, NestedGroups(64), true},
      {"unknown groups one past", string_value, NestedGroups(65), false},
      {"bytes that are no message", status, std::string("\x1a\xff\xff", 3), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::Status checked = CheckMessageNesting(c.type, c.wire);
    EXPECT_EQ(checked.ok(), c.accepted) << checked;
    if (!c.accepted) {
      EXPECT_EQ(checked.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(checked.message(), "grpc: message nested deeper than 64 levels");
      EXPECT_TRUE(IsTooDeeplyNested(checked));
    }
  }
  EXPECT_FALSE(IsTooDeeplyNested(absl::InvalidArgumentError("grpc: message nested")));
}

TEST(MessageNestingTest, AnAnyMayNameItsTypeAfterItsValue) {
  // Field 2 (the value: an Any one past the bound) before field 1 (its type).
  const std::string any = LengthDelimited(2, NestedAny(64)) + LengthDelimited(1, nested::kAnyUrl);
  EXPECT_FALSE(CheckMessageNesting(*google::rpc::Status::descriptor(), StatusWith({any})).ok());
}

// The deepest tunnel reply of each kind that the bound lets through, on the way a reply takes
// (checked, parsed, printed to JSON for Redis, read back from it), must fit in half of the
// stack that a fiber and a worker thread have.
TEST(MessageNestingTest, TheDeepestAcceptedReplyConvertsIntactOnHalfAStack) {
  constexpr size_t kStack = 256 * 1024;
  struct Case {
    const char* name;
    std::string deepest;
    std::string one_past;
  };
  // The reply, its error, and below that the detail's own levels.
  const Case cases[] = {
      {"anys", ReplyWith(StatusWith({NestedAny(62)})), ReplyWith(StatusWith({NestedAny(63)}))},
      {"lists", ReplyWith(StatusWith({AnyOfValue(NestedListValue(30))})),
       ReplyWith(StatusWith({AnyOfValue(NestedListValue(31))}))},
      {"structs", ReplyWith(StatusWith({AnyOfValue(NestedStruct(20))})),
       ReplyWith(StatusWith({AnyOfValue(NestedStruct(21))}))},
  };
  const pb::Descriptor& type = *agent::v1::TunnelAgentToServer::descriptor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CheckMessageNesting(type, c.one_past).ok());
    bool intact = false;
    const size_t used = sched::testing::StackBytesUsed(kStack, [&] {
      if (!CheckMessageNesting(type, c.deepest).ok()) return;
      agent::v1::TunnelAgentToServer reply;
      if (!reply.ParseFromString(c.deepest)) return;
      const absl::StatusOr<std::string> json = agent::v1::TunnelEnvelopeToJson(reply);
      if (!json.ok()) return;
      const absl::StatusOr<agent::v1::TunnelAgentToServer> back =
          agent::v1::TunnelAgentToServerFromJson(*json);
      intact = back.ok() && pb::util::MessageDifferencer::Equals(*back, reply);
    });
    EXPECT_TRUE(intact);
    EXPECT_LT(used, kStack / 2);
    std::printf("%s: %zu bytes of stack\n", c.name, used);
  }
}

// Replies come back from Redis as JSON: a text nested far deeper than any stored reply is
// refused by the reader, not followed down the stack.
TEST(MessageNestingTest, TheJsonReaderOfRepliesRefusesDeepNesting) {
  std::string json = R"({"responseToId":"1","error":{"code":2,"details":[)";
  constexpr int kLevels = 50000;
  for (int i = 0; i < kLevels; ++i) {
    json += R"({"@type":"type.googleapis.com/google.protobuf.Any","value":)";
  }
  json += R"({"@type":"type.googleapis.com/google.protobuf.StringValue","value":"x"})";
  json += std::string(kLevels, '}') + "]}}";
  bool refused = false;
  sched::testing::StackBytesUsed(
      256 * 1024, [&] { refused = !agent::v1::TunnelAgentToServerFromJson(json).ok(); });
  EXPECT_TRUE(refused);
}

// What a parse allocates, by the message's shape: the walk's cost is never less than the
// parsed message's size beyond the bytes on the wire, and a message that is one large string
// costs little more than the string.
TEST(MessageNestingTest, TheParseCostBoundsWhatTheParseHolds) {
  const auto repeat = [](std::string_view part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  struct Case {
    const char* name;
    const pb::Descriptor* type;
    std::string wire;
  };
  const Case cases[] = {
      {"unknown varints", google::rpc::Status::descriptor(),
       repeat(std::string_view("\x48\x08", 2), 100000)},
      {"unknown empty strings", google::rpc::Status::descriptor(),
       repeat(std::string_view("\x4a\x00", 2), 100000)},
      {"unknown groups", google::rpc::Status::descriptor(),
       repeat(std::string_view("\x4b\x4c", 2), 100000)},
      {"empty Anys", google::rpc::Status::descriptor(),
       repeat(std::string_view("\x1a\x00", 2), 100000)},
      {"empty values", pb::ListValue::descriptor(),
       repeat(std::string_view("\x0a\x00", 2), 100000)},
      {"one large string", google::rpc::Status::descriptor(),
       LengthDelimited(2, std::string(1 << 20, 'x'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t cost = 0;
    ASSERT_TRUE(CheckMessageNesting(*c.type, c.wire, &cost).ok());
    std::unique_ptr<pb::Message> message(
        pb::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    ASSERT_TRUE(message->ParseFromString(c.wire));
    EXPECT_GE(cost, message->SpaceUsedLong() - sizeof(*message)) << "wire " << c.wire.size();
  }
  size_t cost = 0;
  ASSERT_TRUE(CheckMessageNesting(*google::rpc::Status::descriptor(), cases[5].wire, &cost).ok());
  EXPECT_LE(cost, cases[5].wire.size() + 1024);
}

}  // namespace
}  // namespace vornal::grpc
