#include "internal/generated/vornal/redfish/v1/stringify.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::redfish::v1 {
namespace {

using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

TEST(IndicatorLEDNamesTest, ListsEveryStoredNameOnce) {
  std::vector<std::string> names = IndicatorLEDNames();
  EXPECT_THAT(names, UnorderedElementsAre("Blinking", "Lit", "Off"));
  for (const std::string& name : names) EXPECT_THAT(name, Not(StartsWith("ILED_")));
  // Each call hands out a list of its own.
  names.clear();
  EXPECT_EQ(IndicatorLEDNames().size(), 3u);
}

}  // namespace
}  // namespace vornal::redfish::v1
