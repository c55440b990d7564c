/*
 * Runs pairs of JSON documents through BsonMapEquals and compares the answer with the expected
 * one, naming the case when it fails.
 */
#include "cmd/api/storage/mongo/bson_map_equals.h"

#include "cmd/api/storage/mongo/bson.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

// Dereferences the result unchecked, so malformed JSON in a case ends the test program instead of
// failing one case.
Document Json(const char* text) { return *Document::FromJson(text); }

TEST(BsonMapEqualsTest, ComparesByTextRendering) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    bool want;
  };
  // Extra keys are tried on either side because the comparison runs both ways. The text "1" equals
  // the number 1, since types are not compared.
  const Case kCases[] = {
      {"same", R"({"email": {"$type": "string"}})", R"({"email": {"$type": "string"}})", true},
      {"value differs", R"({"email": {"$type": "string"}})", R"({"email": {"$type": "int"}})",
       false},
      {"key more", R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {"key less", R"({"a": 1, "b": 2})", R"({"a": 1})", false},
      {"number widths", R"({"a": {"$numberInt": "1"}})", R"({"a": {"$numberLong": "1"}})", true},
      {"integral double", R"({"a": 1.0})", R"({"a": {"$numberInt": "1"}})", true},
      {"fraction", R"({"a": 1.5})", R"({"a": 1})", false},
      {"nested order", R"({"f": {"x": 1, "y": 2}})", R"({"f": {"y": 2, "x": 1}})", true},
      {"arrays keep order", R"({"f": [1, 2]})", R"({"f": [2, 1]})", false},
      {"a text renders as the number does", R"({"a": "1"})", R"({"a": 1})", true},
      {"empty", "{}", "{}", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The views borrow from the temporary documents, which live until the end of this full
    // expression.
    EXPECT_EQ(BsonMapEquals(Json(c.first).view(), Json(c.second).view()), c.want);
  }
}

}  // namespace
}  // namespace vornal::mongo
