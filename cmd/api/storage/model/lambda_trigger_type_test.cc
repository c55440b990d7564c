/*
 * Checks the JSON text, the protobuf text and the round trips of a trigger type, then which fields
 * Equals() and Assign() look at. The records start from one helper with a fixed id, and each test
 * changes just the fields it is about.
 */
#include "cmd/api/storage/model/lambda_trigger_type.h"

#include "cmd/api/storage/model/lambda_trigger_type_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

// The times and user ids stay at their defaults, which is why the first JSON expectation shows
// year 1 and empty users.
LambdaTriggerType MakeTriggerType(std::string description, std::string name) {
  LambdaTriggerType t;
  t.id = "ci46ak932ckr6drbuajg";
  t.description = std::move(description);
  t.name = std::move(name);
  return t;
}

TEST(LambdaTriggerTypeTest, EncodingsAndConversions) {
  // An empty description is still written.
  EXPECT_EQ(JsonOf(MakeTriggerType("", "create")),
            R"({"id":"ci46ak932ckr6drbuajg","description":"","name":"create",)"
            R"("createdAt":"0001-01-01T00:00:00Z","createdBy":"",)"
            R"("updatedAt":"0001-01-01T00:00:00Z","updatedBy":""})");
  // The two times lie 50 seconds apart and the users differ, so a conversion that mixed up
  // creation and update would be noticed.
  LambdaTriggerType full = MakeTriggerType("A service instance is being created", "create");
  full.created_at = Time::FromUnix(1683000000);
  full.created_by_user_id = "u1";
  full.updated_at = Time::FromUnix(1683000050);
  full.updated_by_user_id = "u3";
  EXPECT_EQ(TextOf(ToPB(full)),
            "id: \"ci46ak932ckr6drbuajg\"\nname: \"create\"\n"
            "description: \"A service instance is being created\"\n"
            "created_at {\n  seconds: 1683000000\n}\ncreated_by_user_id: \"u1\"\n"
            "updated_at {\n  seconds: 1683000050\n}\nupdated_by_user_id: \"u3\"\n");
  ExpectSameRecord(full, MessageRoundTrip(full));
  const auto list = LambdaTriggerTypesFromPB(LambdaTriggerTypesToPB({full}));
  // Stops the test here on a wrong size, since reading list[0] of an empty list would be
  // undefined.
  ASSERT_EQ(list.size(), 1u);
  ExpectSameRecord(full, list[0]);
}

TEST(LambdaTriggerTypeTest, EqualsAndAssign) {
  const LambdaTriggerType base = MakeTriggerType("d", "create");
  // Differs from `base` in id and updating user only, and must still compare equal.
  LambdaTriggerType audited = base;
  audited.id = "other";
  audited.updated_by_user_id = "u";
  const LambdaTriggerType other_description = MakeTriggerType("d2", "create");
  const LambdaTriggerType other_name = MakeTriggerType("d", "delete");
  EXPECT_TRUE(base.Equals(&audited));
  EXPECT_FALSE(base.Equals(&other_description));
  EXPECT_FALSE(base.Equals(&other_name));
  EXPECT_FALSE(base.Equals(nullptr));

  // Starts with description "d" and id "other"; after Assign() the description is "d2" while the
  // id and the updating user stay.
  LambdaTriggerType stored = audited;
  stored.Assign(other_description);
  EXPECT_TRUE(stored.Equals(&other_description));
  EXPECT_EQ(stored.id, "other");
  EXPECT_EQ(stored.updated_by_user_id, "u");
}

}  // namespace
}  // namespace vornal::model
