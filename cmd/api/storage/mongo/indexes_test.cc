/*
 * Checks how an index model is turned into the document that describes it and when two models
 * count as equal. The first test pins the derived name and the exact JSON, including the order of
 * the elements. The second runs pairs of models built by `Model` through `IndexModelEquals`,
 * varying uniqueness and partial filter on either side, then varies the keys alone.
 */
#include "cmd/api/storage/mongo/indexes.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

// Builds a model on "email" in which nullopt leaves `unique` unset and a null `partial_json`
// leaves out the partial filter. The parse result is dereferenced unchecked, so `partial_json`
// must be valid JSON.
IndexModel Model(std::optional<bool> unique, const char* partial_json) {
  IndexModel model = IndexModel::Ascending("email");
  model.options.unique = unique;
  if (partial_json != nullptr) {
    model.options.partial_filter_expression = *Document::FromJson(partial_json);
  }
  return model;
}

TEST(IndexModelTest, NamesAndIndexDocuments) {
  EXPECT_EQ(IndexModel::Ascending("createdBy").options.name, "createdBy_1");
  EXPECT_EQ(IndexModel::Ascending("createdBy").IndexDocument().ToJson(),
            R"({ "key" : { "createdBy" : 1 }, "name" : "createdBy_1" })");
  // An explicit name is used as given: "user_2" says nothing of the second key, "idp".
  const IndexModel compound = IndexModel::Compound({"user", "idp"}, "user_2").Unique();
  EXPECT_EQ(compound.IndexDocument().ToJson(),
            R"({ "key" : { "user" : 1, "idp" : 1 }, "name" : "user_2", "unique" : true })");
  const IndexModel partial = IndexModel::Ascending("email").Unique().Partial(
      Document{{"email", Document{{"$type", "string"}}}});
  // Printing the clone shows that keys, name, uniqueness and filter all survive the copy.
  EXPECT_EQ(partial.Clone().IndexDocument().ToJson(),
            R"({ "key" : { "email" : 1 }, "name" : "email_1", "unique" : true, )"
            R"("partialFilterExpression" : { "email" : { "$type" : "string" } } })");
}

TEST(IndexModelTest, EqualsComparesOptionsOnly) {
  const char* kString = R"({"email": {"$type": "string"}})";
  struct Case {
    const char* name;
    std::optional<bool> wanted_unique;
    const char* wanted_partial;
    std::optional<bool> existing_unique;
    const char* existing_partial;
    bool want;
  };
  // An unset `unique` differs from an explicit false, so the two must not be collapsed. Filter
  // numbers compare by value, not by BSON width: 1 equals the 64-bit {"$numberLong": "1"}, while
  // an extra key or another type name makes the filters differ.
  const Case kCases[] = {
      {"plain", std::nullopt, nullptr, std::nullopt, nullptr, true},
      {"unique both", true, nullptr, true, nullptr, true},
      {"unique only wanted", true, nullptr, std::nullopt, nullptr, false},
      {"unique only existing", std::nullopt, nullptr, true, nullptr, false},
      {"unique values differ", true, nullptr, false, nullptr, false},
      {"explicit false against none", std::nullopt, nullptr, false, nullptr, false},
      {"same partial", true, kString, true, kString, true},
      {"partial value differs", true, kString, true, R"({"email": {"$type": "int"}})", false},
      {"partial key more", true, kString, true, R"({"email": {"$type": "string"}, "x": 1})", false},
      {"partial only wanted", true, kString, true, nullptr, false},
      {"partial only existing", true, nullptr, true, kString, false},
      {"partial number width", std::nullopt, R"({"n": {"$gt": 1}})", std::nullopt,
       R"({"n": {"$gt": {"$numberLong": "1"}}})", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IndexModelEquals(Model(c.wanted_unique, c.wanted_partial),
                               Model(c.existing_unique, c.existing_partial)),
              c.want);
  }
  // Keys are not compared: the name stands for them.
  IndexModel other_keys = IndexModel::Ascending("email");
  // Only `keys` changes here; the options still carry the name "email_1" derived from "email".
  other_keys.keys = Document{{"other", 1}};
  EXPECT_TRUE(IndexModelEquals(IndexModel::Ascending("email"), other_keys));
}

}  // namespace
}  // namespace vornal::mongo
