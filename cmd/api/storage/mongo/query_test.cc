/*
 * Builds filters through chained `Query` calls and compares their JSON with the expected text.
 * Since the whole text is compared, the order of the terms is checked along with their values. The
 * cases cover terms that add nothing, terms that replace an earlier one, and each kind of
 * `FieldValue`.
 */
#include "cmd/api/storage/mongo/query.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

TEST(QueryTest, BuildsTheFilterTranslation) {
  struct Case {
    const char* name;
    Document filter;
    const char* want;
  };
  // A replaced term keeps its place: "deletedAt" still comes before "name" after its null gives
  // way to the "$exists" condition. The float case uses 0.5 because it is exact in binary and
  // prints the same after widening to double; 0.1f would not. Text that looks like an operator
  // document comes out as a quoted string, with its inner quotes escaped.
  Case cases[] = {
      {"live only", Query().LiveOnly().Build(), R"({ "deletedAt" : null })"},
      {"text and nil",
       Query()
           .LiveOnly()
           .EqualOrAbsent("name", "rack")
           .EqualOrAbsent("ownerTeam", "{{nil}}")
           .Build(),
       R"({ "deletedAt" : null, "name" : "rack", "ownerTeam" : { "$exists" : false } })"},
      {"empty id list adds nothing", Query().Equal("_id", "a").IdIn({}).Build(),
       R"({ "_id" : "a" })"},
      {"id list replaces the id", Query().Equal("_id", "a").IdIn({"b", "c"}).Build(),
       R"({ "_id" : { "$in" : [ "b", "c" ] } })"},
      {"a later term replaces in place",
       Query()
           .LiveOnly()
           .Equal("name", "x")
           .Field("deletedAt", FieldValue(std::string("{{nil}}")))
           .Build(),
       R"({ "deletedAt" : { "$exists" : false }, "name" : "x" })"},
      {"field values",
       Query()
           .Field("a.b", FieldValue(true))
           .Field("n", FieldValue(std::int64_t{3}))
           .Field("f", FieldValue(0.5f))
           .Field("s", FieldValue(std::string("t")))
           .Build(),
       R"({ "a.b" : true, "n" : 3, "f" : 0.5, "s" : "t" })"},
      {"text list is an array equality",
       Query().Field("oem.x.uuids", FieldValue(std::vector<std::string>{"b", "a"})).Build(),
       R"({ "oem.x.uuids" : [ "b", "a" ] })"},
      {"dollar keys add nothing",
       Query().Field("$where", FieldValue(std::string("sleep(1000)"))).Build(), "{ }"},
      {"text is never an operator", Query().EqualOrAbsent("name", R"({"$ne": null})").Build(),
       R"({ "name" : "{\"$ne\": null}" })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.filter.ToJson(), c.want);
  }
}

}  // namespace
}  // namespace vornal::mongo
