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

namespace vornal::dao {
namespace {

TEST(ProjectionFromPBTest, NonZeroKeepsAndBadNamesAreRefused) {
  struct Case {
    std::string name;
    std::map<std::string, std::uint32_t> in;
    absl::StatusCode code;
    Projection out;
  };
  const Case cases[] = {
      {"absent map", {}, absl::StatusCode::kOk, {}},
      {"any non-zero keeps",
       {{"name", 7}, {"oem", 0}},
       absl::StatusCode::kOk,
       {{"name", 1}, {"oem", 0}}},
      {"empty name", {{"", 1}}, absl::StatusCode::kInvalidArgument, {}},
      {"operator name", {{"$where", 1}}, absl::StatusCode::kInvalidArgument, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::Map<std::string, std::uint32_t> message(c.in.begin(), c.in.end());
    const absl::StatusOr<Projection> got = ProjectionFromPB(message);
    EXPECT_EQ(got.status().code(), c.code) << got.status();
    if (got.ok()) {
      EXPECT_EQ(*got, c.out);
    }
  }
}

}  // namespace
}  // namespace vornal::dao
