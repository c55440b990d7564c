/*
 * Pins the key conversion with a table of spellings, each run through both LowerCamelCase and
 * RedfishFieldName, and then with keys that leave nothing, which only RedfishFieldName turns into
 * an error.
 */
#include "cmd/api/usergrpcserver/redfish_field_name.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::usergrpcserver {
namespace {

TEST(RedfishFieldNameTest, KeysBecomeLowerCamelDocumentKeys) {
  struct Case {
    std::string name;
    std::string key;
    std::string want;
  };
  // The non-ASCII literal is split in two because a hex escape takes in every hex digit after it:
  // joined up, \xA9 would swallow the "ba" of "bar".
  const Case cases[] = {
      {"snake case", "asset_tag", "assetTag"},
      {"upper camel case", "AssetTag", "assetTag"},
      {"identifier with spaces", " ID ", "id"},
      {"identifier inside a word stays", "IDs", "iDs"},
      {"long snake case", "thermal_managed_by_parent", "thermalManagedByParent"},
      {"leading separator", "_id", "Id"},
      {"digit upper-cases the next letter", "a1b", "a1B"},
      {"dash and dot", "x-y.z", "xYZ"},
      {"non-ASCII letter dropped, case kept",
       "caf\xC3\xA9"
       "bar",
       "cafbar"},
      {"dollar dropped", "$where", "where"},
      {"already lower camel", "name", "name"},
      {"inner white space", "serial number", "serialNumber"},
      {"punctuation keeps the next letter's case", "a#b", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LowerCamelCase(c.key), c.want);
    absl::StatusOr<std::string> name = RedfishFieldName(c.key);
    // ASSERT, not EXPECT, since the next line dereferences the result.
    ASSERT_TRUE(name.ok()) << name.status();
    EXPECT_EQ(*name, c.want);
  }
}

TEST(RedfishFieldNameTest, AKeyOfNothingButSeparatorsIsRefused) {
  for (const std::string key : {"__", "", "  ", "$.", "\xC3\xA9"}) {
    SCOPED_TRACE(key);
    absl::StatusOr<std::string> name = RedfishFieldName(key);
    ASSERT_FALSE(name.ok());
    EXPECT_EQ(name.status().code(), absl::StatusCode::kInvalidArgument);
    // The message quotes the key as it was given, untrimmed: two blanks stay two blanks.
    EXPECT_EQ(name.status().message(), "Invalid field name: " + key);
  }
}

}  // namespace
}  // namespace vornal::usergrpcserver
