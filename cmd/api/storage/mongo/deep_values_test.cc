// The deepest value the JSON reader accepts, through every walker of free-form data, on the
// stack a request handler or a stream's fiber really has. A walker that recursed past that
// stack would end the process with a crash, which this test turns into a failure; it may use
// half of it.

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/pb_common.h"
#include "cmd/api/storage/model/record_bson.h"
#include "cmd/api/storage/model/record_json.h"
#include "cmd/api/storage/model/token.h"
#include "cmd/api/storage/mongo/bson_map_equals.h"
#include "cmd/api/storage/mongo/map_keys.h"
#include "gtest/gtest.h"
#include "internal/sched/testing/stack_use.h"
#include "nlohmann/json.hpp"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"
#include "pkg/util/free_form_map.h"

namespace vornal::mongo {
namespace {

// JSON text of `depth` nested containers, objects with dotted keys and arrays by turns, with
// a number on every level so that the number conversions have work on each. Compact and with
// members in key order, as the writers put it.
std::string Nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "{\"k." + std::to_string(i) + "\":";
      close.insert(0, ",\"n\":" + std::to_string(i) + "}");
    } else {
      open += "[" + std::to_string(i) + ",";
      close.insert(0, "]");
    }
  }
  return open + "true" + close;
}

std::string Base64Url(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Runs `work` on a stack as large as every handler task and stream fiber gets, of which it
// may use at most half: what is left is for the handler's own frames around the walk.
void OnWorkerThread(std::function<void()> work) {
  constexpr size_t kStack = 256 * 1024;
  const size_t used = sched::testing::StackBytesUsed(kStack, [&work] { work(); });
  EXPECT_LT(used, kStack / 2);
  std::printf("stack used: %zu bytes\n", used);
}

TEST(DeepValuesTest, TheReaderRefusesOneLevelMoreThanItsLimit) {
  EXPECT_TRUE(json::Parse(Nested(json::kMaxDepth)).ok());
  const absl::StatusOr<nlohmann::json> deeper = json::Parse(Nested(json::kMaxDepth + 1));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.status().message(), "json: exceeded max depth");
}

TEST(DeepValuesTest, EveryWalkerTakesTheDeepestAcceptedValueOnAWorkerStack) {
  const std::string deepest = Nested(json::kMaxDepth);
  OnWorkerThread([&deepest] {
    absl::StatusOr<nlohmann::json> value = json::Parse(deepest);
    ASSERT_TRUE(value.ok()) << value.status();

    // The library's own recursions: copy, comparison, text.
    nlohmann::json copy = *value;
    EXPECT_EQ(copy, *value);
    EXPECT_EQ(value->dump(), deepest);
    absl::StatusOr<std::string> marshalled = json::Marshal(*value);
    ASSERT_TRUE(marshalled.ok()) << marshalled.status();
    json::ConvertNumbersToDoubles(copy);
    EXPECT_EQ(util::DefaultText(copy), util::DefaultText(*value));

    util::FreeFormMap map;
    map["deep"] = *value;
    EXPECT_TRUE(util::MapOfStringToInterfaceEquals(map, map));
    encodeMapKeysForStorage(map);
    decodeMapKeysFromStorage(map);
    EXPECT_EQ(map["deep"], *value);

    // Free-form data as the schema messages carry it: the map is the outermost level.
    util::FreeFormMap from_message;
    ASSERT_TRUE(model::FreeFormMapFromJson(deepest, from_message).ok());
    absl::StatusOr<std::string> map_text = model::FreeFormMapToJson(from_message);
    ASSERT_TRUE(map_text.ok()) << map_text.status();
    EXPECT_EQ(*map_text, deepest);

    // A record holding it, in its JSON and its MongoDB form.
    model::Chassis chassis;
    chassis.id = "c1";
    chassis.oem = map;
    absl::StatusOr<std::string> record_json = model::ToJson(chassis);
    ASSERT_TRUE(record_json.ok()) << record_json.status();
    absl::StatusOr<Document> document = model::ToBson(chassis);
    ASSERT_TRUE(document.ok()) << document.status();
    model::Chassis from_bson;
    ASSERT_TRUE(model::ReadBson(document->get(), from_bson).ok());
    EXPECT_EQ(from_bson.oem["deep"], *value);
    const DocumentView view(document->get());
    EXPECT_TRUE(BsonMapEquals(view, view));

    // The deepest record body a client can send: the record itself is one of the levels.
    model::Chassis from_json;
    EXPECT_TRUE(
        model::FromJson(R"({"id":"c2","oem":)" + Nested(json::kMaxDepth - 1) + "}", from_json)
            .ok());
  });
}

TEST(DeepValuesTest, ADeepTokenHeaderIsRefusedWithoutRenderingIt) {
  struct Case {
    std::string name;
    std::string alg;
  };
  const Case kCases[] = {
      {"deepest header the reader accepts", Nested(json::kMaxDepth - 1)},
      {"deeper than the reader accepts", Nested(json::kMaxDepth)},
      {"far deeper", std::string(20000, '[') + std::string(20000, ']')},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string token = Base64Url(R"({"typ":"JWT","alg":)" + c.alg + "}") + "." +
                              Base64Url(R"({"user":"u1"})") + ".c2ln";
    absl::StatusOr<model::Token> parsed;
    OnWorkerThread([&] { parsed = model::ParseTokenString(token, std::string(32, 'k')); });
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kUnauthenticated);
    EXPECT_LT(parsed.status().message().size(), 80u) << parsed.status().message();
  }
}

}  // namespace
}  // namespace vornal::mongo
