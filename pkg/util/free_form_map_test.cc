/*
 * Checks the text form of each JSON kind it lists and the map comparison built on that form. Both
 * tests are tables, and the comparison cases build their maps with Parse or, where presence
 * matters, with the constructors of FreeFormMap.
 */
#include "pkg/util/free_form_map.h"

#include "gtest/gtest.h"

namespace vornal::util {
namespace {

// Builds a map from the text of a JSON object; malformed text makes nlohmann's parse throw.
FreeFormMap Parse(const char* text) {
  FreeFormMap out;
  // Kept in a named variable because items() refers to the json object, which has to outlive the
  // loop.
  const nlohmann::json parsed = nlohmann::json::parse(text);
  for (const auto& [key, value] : parsed.items()) out[key] = value;
  // Matters for "{}": no entry is added then, and the map would otherwise count as absent.
  out.SetPresent();
  return out;
}

TEST(FreeFormMapTest, DefaultText) {
  struct Case {
    const char* json;
    const char* want;
  };
  // "1", "-7" and "1.0" parse as unsigned, signed and floating-point numbers, so they reach three
  // different branches.
  const Case cases[] = {
      {R"("text")", "text"},
      {"true", "true"},
      {"1", "1"},
      {"1.0", "1"},
      {"-7", "-7"},
      {"1000000.0", "1e+06"},
      {"0.5", "0.5"},
      {"null", "<nil>"},
      {R"([1,"a",null])", "[1 a <nil>]"},
      {R"({"b":2,"a":[true]})", "map[a:[true] b:2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(DefaultText(nlohmann::json::parse(c.json)), c.want);
  }
}

TEST(FreeFormMapTest, MapOfStringToInterfaceEquals) {
  struct Case {
    const char* name;
    FreeFormMap self;
    FreeFormMap other;
    bool want;
  };
  const Case cases[] = {
      {"both absent", FreeFormMap(), FreeFormMap(), true},
      {"absent and empty", FreeFormMap(), FreeFormMap::Present(), false},
      {"empty and absent", FreeFormMap::Present(), FreeFormMap(), false},
      {"both empty", FreeFormMap::Present(), FreeFormMap::Present(), true},
      {"number and text print alike", Parse(R"({"n":1})"), Parse(R"({"n":"1"})"), true},
      {"integer and double", Parse(R"({"n":1})"), Parse(R"({"n":1.0})"), true},
      {"different values", Parse(R"({"n":1})"), Parse(R"({"n":2})"), false},
      {"different sizes", Parse(R"({"n":1})"), Parse(R"({"n":1,"m":1})"), false},
      {"missing key prints <nil>", Parse(R"({"x":null})"), Parse(R"({"y":5})"), true},
      {"nested insertion order", Parse(R"({"m":{"a":1,"b":2}})"), Parse(R"({"m":{"b":2,"a":1}})"),
       true},
      {"nested differ", Parse(R"({"m":{"a":1}})"), Parse(R"({"m":{"a":3}})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MapOfStringToInterfaceEquals(c.self, c.other), c.want);
  }
}

}  // namespace
}  // namespace vornal::util
