#include "cmd/api/storage/dao/projection.h"

#include <string>

#include "gtest/gtest.h"

namespace vornal::dao {
namespace {

TEST(ProjectionWithOwnersTest, OwnersStayVisible) {
  struct Case {
    std::string name;
    Projection in;
    Projection out;
  };
  const Case cases[] = {
      {"empty means whole records", {}, {}},
      {"kept fields gain the owners",
       {{"name", 1}},
       {{"name", 1}, {"ownerGroup", 1}, {"ownerTeam", 1}, {"ownerUser", 1}}},
      {"kept fields without the identifier",
       {{"_id", 0}, {"name", 1}},
       {{"_id", 0}, {"name", 1}, {"ownerGroup", 1}, {"ownerTeam", 1}, {"ownerUser", 1}}},
      {"the identifier alone is kept",
       {{"_id", 1}},
       {{"_id", 1}, {"ownerGroup", 1}, {"ownerTeam", 1}, {"ownerUser", 1}}},
      {"an owner already kept",
       {{"ownerUser", 1}},
       {{"ownerGroup", 1}, {"ownerTeam", 1}, {"ownerUser", 1}}},
      {"left-out fields stay left out", {{"oem", 0}}, {{"oem", 0}}},
      {"left-out owners are shown again",
       {{"oem", 0}, {"ownerTeam", 0}, {"ownerUser", 0}},
       {{"oem", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProjectionWithOwners(c.in), c.out);
  }
}

}  // namespace
}  // namespace vornal::dao
