/*
 * Checks that documents and arrays built in memory read back through the borrowed views with their
 * order, types and bytes kept. The tests append or parse values, then look them up by key or
 * compare the relaxed JSON text. Views point into the document they came from, so the documents
 * stay in locals while they are read.
 */
#include "cmd/api/storage/mongo/bson.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "cmd/api/storage/mongo/bson_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;

TEST(DocumentTest, BuildsInAppendOrderAndReadsBack) {
  // BSON date-times hold whole milliseconds, so a time with a finer part would not compare equal
  // after the round trip.
  const absl::Time when = absl::FromUnixMillis(1700000000123);
  // The explicit length keeps all three bytes; without it the string would end at the NUL.
  const std::string bytes("a\0b", 3);
  Document sub{{"x", 1}};
  const Document doc{
      {"_id", "c1"}, {"count", std::int64_t{7}}, {"small", 3}, {"ratio", 0.5},
      {"on", true},  {"deletedAt", kNull},       {"at", when}, {"raw", Binary{bytes}},
      {"sub", sub},  {"tags", Array{"t1", "t2"}}};
  ASSERT_TRUE(doc.valid());

  std::vector<std::string> keys;
  for (const auto& element : doc.view()) keys.emplace_back(element.key);
  EXPECT_THAT(keys, ElementsAre("_id", "count", "small", "ratio", "on", "deletedAt", "at", "raw",
                                "sub", "tags"));

  EXPECT_EQ(doc.Find("_id")->AsString(), "c1");
  EXPECT_EQ(doc.Find("count")->AsInt64(), 7);
  // No narrowing, even though 7 would fit: a stored int64 does not answer AsInt32.
  EXPECT_EQ(doc.Find("count")->AsInt32(), std::nullopt);
  EXPECT_EQ(doc.Find("small")->AsInt32(), 3);
  EXPECT_EQ(doc.Find("small")->AsInt64(), 3);  // widened
  EXPECT_EQ(doc.Find("ratio")->AsDouble(), 0.5);
  EXPECT_EQ(doc.Find("on")->AsBool(), true);
  EXPECT_TRUE(doc.Find("deletedAt")->IsNull());
  EXPECT_EQ(doc.Find("at")->AsDateTime(), when);
  EXPECT_EQ(doc.Find("raw")->AsBinary(), bytes);
  EXPECT_EQ(doc.Find("sub")->AsDocument()->Find("x")->AsInt32(), 1);
  EXPECT_EQ(doc.view().FindPath("sub.x")->AsInt32(), 1);
  EXPECT_EQ(doc.view().FindPath("tags.1")->AsString(), "t2");
  EXPECT_TRUE(doc.Find("tags")->IsArray());
  EXPECT_EQ(doc.Find("_id")->AsInt64(), std::nullopt);
  EXPECT_EQ(doc.Find("missing"), std::nullopt);
}

TEST(DocumentTest, TextsKeepNulBytesAndDotsInKeys) {
  const std::string text("x\0y", 3);
  // The second key is split into two literals because "d" is a hex digit: written together, it
  // would be read as part of the \x8e escape.
  const Document doc = Document()
                           .Append("a.b", text)
                           .Append(
                               "c\xef\xbc\x8e"
                               "d",
                               "v");
  ASSERT_TRUE(doc.valid());
  // Find compares the whole key, so the dot is plain text here; FindPath would look for "b" inside
  // "a".
  EXPECT_EQ(doc.Find("a.b")->AsString(), text);
  EXPECT_EQ(doc.Find("c\xef\xbc\x8e"
                     "d")
                ->AsString(),
            "v");
}

// A BSON key ends at its first NUL byte, so a key with one inside cannot be stored. The append
// leaves no partial element behind, and valid() turns false to tell the caller.
TEST(DocumentTest, RefusedAppendMarksTheDocument) {
  Document doc;
  doc.Append(std::string_view("a\0b", 3), 1);
  EXPECT_FALSE(doc.valid());
  EXPECT_TRUE(doc.empty());
}

TEST(DocumentTest, JsonRoundTripAndCopies) {
  absl::StatusOr<Document> doc =
      Document::FromJson(R"({"a": {"$numberLong": "5"}, "b": [1, "x"]})");
  ASSERT_TRUE(doc.ok()) << doc.status();
  EXPECT_EQ(doc->Find("a")->AsInt64(), 5);
  EXPECT_EQ(doc->ToJson(), R"({ "a" : 5, "b" : [ 1, "x" ] })");

  Document copy = doc->Clone();
  Document moved = std::move(*doc);
  EXPECT_EQ(copy.ToJson(), moved.ToJson());
  EXPECT_TRUE(doc->empty());  // a moved-from document is empty and usable
  doc->Append("z", 1);
  EXPECT_EQ(doc->ToJson(), R"({ "z" : 1 })");

  EXPECT_EQ(Document::FromJson("{nope").status().code(), absl::StatusCode::kInvalidArgument);
}

TEST(DocumentTest, CopiesStoredValuesAndViews) {
  const Document source{{"n", 4}, {"s", Document{{"k", "v"}}}};
  // Values go in straight from views of source under new names, a scalar as a ValueView and an
  // embedded document as a DocumentView.
  const Document copy{{"n2", *source.Find("n")}, {"s2", *source.Find("s")->AsDocument()}};
  EXPECT_EQ(copy.ToJson(), R"({ "n2" : 4, "s2" : { "k" : "v" } })");
  EXPECT_EQ(Document::CopyOf(source.view()).ToJson(), source.ToJson());
}

TEST(ArrayTest, KeysAreIndexes) {
  const Array array = Array::OfStrings({"a", "b"});
  EXPECT_EQ(array.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& element : array.view()) keys.emplace_back(element.key);
  EXPECT_THAT(keys, ElementsAre("0", "1"));
  EXPECT_TRUE(DocumentView().empty());
}

}  // namespace
}  // namespace vornal::mongo
