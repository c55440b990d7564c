/*
 * Checks the five list operations on small literal lists. ElementsAre is used where order is part
 * of the promise, and UnorderedElementsAre where callers may not rely on order, so a change of
 * order there does not fail a test. Empty lists and untouched inputs have tests of their own.
 */
#include "pkg/stringarray/stringarray.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::stringarray {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using List = std::vector<std::string>;

TEST(StringArrayTest, DeleteKeepsOrderAndDuplicatesOnlyWhenAsked) {
  EXPECT_THAT(Delete({"a", "b", "a", "c"}, {"c"}, true), ElementsAre("a", "b", "a"));
  // Without order the two "a" entries collapse into one, whereas the call above keeps both.
  EXPECT_THAT(Delete({"a", "b", "a", "c"}, {"c"}, false), UnorderedElementsAre("a", "b"));
}

TEST(StringArrayTest, SetOperations) {
  EXPECT_THAT(Difference({"a", "b", "b", "c"}, {"a"}), UnorderedElementsAre("b", "c"));
  EXPECT_THAT(Intersection({"a", "b", "b"}, {"b", "c", "a"}), UnorderedElementsAre("a", "b"));
  // Pins exact comparison: texts that differ in case alone share nothing.
  EXPECT_THAT(Intersection({"A"}, {"a"}), IsEmpty());
  EXPECT_THAT(Union({"a", "b"}, {"b", "c", "c"}), UnorderedElementsAre("a", "b", "c"));
  EXPECT_THAT(Unique({"b", "a", "b"}, true), ElementsAre("b", "a"));
  EXPECT_THAT(Unique({"b", "a", "b"}, false), UnorderedElementsAre("a", "b"));
}

TEST(StringArrayTest, EmptyInputsGiveEmptyLists) {
  const List empty;
  EXPECT_THAT(Delete(empty, empty, true), IsEmpty());
  EXPECT_THAT(Delete(empty, {"a"}, false), IsEmpty());
  EXPECT_THAT(Difference(empty, empty), IsEmpty());
  EXPECT_THAT(Intersection(empty, {"a"}), IsEmpty());
  EXPECT_THAT(Union(empty, empty), IsEmpty());
  EXPECT_THAT(Unique(empty, true), IsEmpty());
}

TEST(StringArrayTest, InputsAreLeftUnchanged) {
  // Named lists, so they can be inspected after the calls, whose results are dropped.
  const List a = {"x", "y"};
  const List b = {"y"};
  Delete(a, b, true);
  Union(a, b);
  EXPECT_THAT(a, ElementsAre("x", "y"));
  EXPECT_THAT(b, ElementsAre("y"));
}

}  // namespace
}  // namespace vornal::stringarray
