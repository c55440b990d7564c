/*
 * Checks how relations are read from real model records and how a tag's text is parsed. The Show
 * helpers flatten the entries into one string, so a single comparison covers the targets, the ids
 * and their order. The last test calls the internal parser directly, for tags that the models need
 * not contain.
 */
#include "cmd/api/storage/metadata/relations.h"

#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/config.h"
#include "gtest/gtest.h"

namespace vornal::metadata {
namespace {

// Each entry ends in a space, so an empty id still shows, as in "user= ".
std::string Show(const std::vector<BelongsTo>& entries) {
  std::string out;
  for (const BelongsTo& e : entries) out += e.target + "=" + e.id + " ";
  return out;
}

// Each id is followed by a comma, so two ids read "[d1,d2,]" and an empty list reads "[]".
std::string Show(const std::vector<HasMany>& entries) {
  std::string out;
  for (const HasMany& e : entries) {
    out += e.target + "=[";
    for (const std::string& id : e.ids) out += id + ",";
    out += "] ";
  }
  return out;
}

TEST(RelationsTest, ChassisBelongsTosInFieldOrder) {
  model::Chassis chassis;
  chassis.facility_id = "f1";
  chassis.parent_chassis_id = "p1";
  absl::StatusOr<std::vector<BelongsTo>> entries = GetBelongsTos(chassis);
  ASSERT_TRUE(entries.ok());
  // Fields left unset are still listed with an empty id; skipping those is up to the caller.
  EXPECT_EQ(Show(*entries), "chassisType= facility=f1 group= team= user= chassis=p1 ");
  // A pointer to a record reads the same.
  EXPECT_EQ(Show(*GetBelongsTos(&chassis)), Show(*entries));
}

TEST(RelationsTest, ChassisHasManyWithEmptyLists) {
  model::Chassis chassis;
  chassis.device_ids = {"d1", "d2"};
  absl::StatusOr<std::vector<HasMany>> entries = GetHasMany(chassis);
  ASSERT_TRUE(entries.ok());
  // The two lists that were not filled still yield entries, because the relation comes from the
  // field's tag and not from its contents.
  EXPECT_EQ(Show(*entries), "chassis=[] device=[d1,d2,] tag=[] ");
}

TEST(RelationsTest, RecordWithoutTagsAndNonRecords) {
  // A record without relations is a success with an empty list, unlike the values below, which are
  // errors.
  EXPECT_TRUE(GetBelongsTos(model::Config{})->empty());
  EXPECT_TRUE(GetHasMany(model::Config{})->empty());
  // The null pointer has a record type, so it gets past the type checks and is refused by the null
  // check at run time.
  for (const absl::Status& status :
       {GetBelongsTos(std::string("text")).status(), GetBelongsTos(5).status(),
        GetHasMany(std::string("text")).status(),
        GetBelongsTos(static_cast<const model::Chassis*>(nullptr)).status()}) {
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), "Bad type");
  }
}

TEST(RelationsTest, TagParsing) {
  struct Case {
    const char* tag;
    const char* prefix;
    const char* want;  // targets joined by spaces, or "Malformed tag"
  };
  const Case cases[] = {
      {"belongsTo=user", "belongsTo=", "user"},
      {"hasMany=tag", "belongsTo=", ""},
      {"belongsTo=group,hasMany=device", "hasMany=", "device"},
      {"belongsTo=a=b", "belongsTo=", "a"},
      {"belongsTo=", "belongsTo=", "Malformed tag"},
      {"", "belongsTo=", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    std::vector<std::string_view> targets;
    const absl::Status status = internal::RelationTargets(c.tag, c.prefix, targets);
    std::string got;
    for (std::string_view t : targets) got += std::string(t) + " ";
    // Drops the space after the last target; the guard is needed because pop_back on an empty
    // string is undefined.
    if (!got.empty()) got.pop_back();
    EXPECT_EQ(status.ok() ? got : std::string(status.message()), c.want);
  }
}

}  // namespace
}  // namespace vornal::metadata
