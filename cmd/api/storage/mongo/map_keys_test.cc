/*
 * Checks the key rewriting for storage on plain JSON, ordered JSON and `FreeFormMap`. Most cases
 * encode a map, compare it with the expected stored form, then decode it and expect the starting
 * value again. The others cover keys that were stored with U+FF0E from the start, two spellings
 * that meet in one key, and values with nothing to rewrite.
 */
#include "cmd/api/storage/mongo/map_keys.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using nlohmann::json;

// A std::string, because string literals can be joined to it with `+`, which a string_view does
// not offer.
const std::string kDot(kStoredDot);

TEST(MapKeysTest, EncodesAndDecodesKeysAtAnyDepthButNotInArrays) {
  const json original = json::parse(R"({
    "vendor.model": {"x.y": 1, "deep": {"a.b.c": true}},
    "plain": "v.w",
    "list": [{"in.list": 1}]
  })");
  json map = original;
  encodeMapKeysForStorage(map);
  // The value "v.w" and the key "in.list" inside the array keep their dots; only keys reached
  // through objects change.
  const json want = {
      {"vendor" + kDot + "model",
       {{"x" + kDot + "y", 1}, {"deep", {{"a" + kDot + "b" + kDot + "c", true}}}}},
      {"plain", "v.w"},
      {"list", json::array({{{"in.list", 1}}})},
  };
  EXPECT_EQ(map, want);
  decodeMapKeysFromStorage(map);
  EXPECT_EQ(map, original);
}

TEST(MapKeysTest, DecodesStoredDotsWrittenByOthers) {
  json map = {{"a" + kDot + "b", 1}};
  decodeMapKeysFromStorage(map);
  EXPECT_EQ(map, json({{"a.b", 1}}));
}

TEST(MapKeysTest, TheDottedKeyWinsOverItsStoredSpelling) {
  json map = {{"a.b", "dotted"}, {"a" + kDot + "b", "stored"}};
  encodeMapKeysForStorage(map);
  EXPECT_EQ(map, json({{"a" + kDot + "b", "dotted"}}));

  // The insertion order is reversed here: the stored spelling is visited first and left alone,
  // then the dotted entry overwrites it. The result must not depend on which entry comes first.
  nlohmann::ordered_json ordered = {{"a" + kDot + "b", "stored"}, {"a.b", "dotted"}};
  encodeMapKeysForStorage(ordered);
  EXPECT_EQ(ordered, nlohmann::ordered_json({{"a" + kDot + "b", "dotted"}}));
}

TEST(MapKeysTest, WorksOnARecordsFreeFormMap) {
  util::FreeFormMap oem = {{"vendor.id", json::object({{"x.y", 1}})}, {"plain", json::array()}};
  encodeMapKeysForStorage(oem);
  EXPECT_EQ(oem, util::FreeFormMap({{"vendor" + kDot + "id", json::object({{"x" + kDot + "y", 1}})},
                                    {"plain", json::array()}}));
  decodeMapKeysFromStorage(oem);
  EXPECT_EQ(oem, util::FreeFormMap(
                     {{"vendor.id", json::object({{"x.y", 1}})}, {"plain", json::array()}}));
  EXPECT_FALSE(oem.IsAbsent());

  // Encoding must not turn an absent map into a present, empty one.
  util::FreeFormMap absent;
  encodeMapKeysForStorage(absent);
  EXPECT_TRUE(absent.IsAbsent());
}

TEST(MapKeysTest, NullEmptyAndNonObjectsStayAsTheyAre) {
  for (json value : {json(nullptr), json::object(), json::array({{{"a.b", 1}}}), json("a.b")}) {
    const json before = value;
    encodeMapKeysForStorage(value);
    EXPECT_EQ(value, before);
    decodeMapKeysFromStorage(value);
    EXPECT_EQ(value, before);
  }
}

}  // namespace
}  // namespace vornal::mongo
