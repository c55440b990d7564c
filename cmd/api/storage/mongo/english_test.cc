#include "cmd/api/storage/mongo/english.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

TEST(EnglishTest, PluralAndSingularOfEntityNames) {
  struct Case {
    const char* singular;
    const char* plural;
  };
  const Case kCases[] = {
      {"chassis", "chasses"},
      {"Chassis", "Chasses"},
      {"chassisType", "chassisTypes"},
      {"facility", "facilities"},
      {"fanProfile", "fanProfiles"},
      {"config", "configs"},
      {"key", "keys"},
      {"serviceInstance", "serviceInstances"},
      {"address", "addresses"},
      {"box", "boxes"},
      {"sshKey", "sshKeys"},
      {"parentChassis", "parentChasses"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.singular);
    EXPECT_EQ(Plural(c.singular), c.plural);
    EXPECT_EQ(Singular(c.plural), c.singular);
    // A singular word stays as it is.
    EXPECT_EQ(Singular(c.singular), c.singular);
  }
}

TEST(EnglishTest, SingularOfCacheKinds) {
  EXPECT_EQ(Singular("refreshtoken"), "refreshtoken");
  EXPECT_EQ(Singular("chassistype"), "chassistype");
  EXPECT_EQ(Singular("fileInfos"), "fileInfo");
  EXPECT_EQ(Singular(""), "");
}

TEST(EnglishTest, LowerCamelCase) {
  EXPECT_EQ(LowerCamelCase("ChassisTypes"), "chassisTypes");
  EXPECT_EQ(LowerCamelCase("devices"), "devices");
  EXPECT_EQ(LowerCamelCase(""), "");
}

}  // namespace
}  // namespace vornal::mongo
