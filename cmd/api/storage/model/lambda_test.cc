/*
 * Checks the lambda record's JSON, BSON and message forms, with most attention to the two one-ofs,
 * where the record can hold combinations that a message cannot. Table-driven cases set the record
 * fields, convert with ToPB and compare only the one-of under test. Conversions back into already
 * filled records show that old choices are cleared. The last test covers round trips, lists and
 * Assign.
 */
#include "cmd/api/storage/model/lambda.h"

#include <string>

#include "cmd/api/storage/model/lambda_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "gtest/gtest.h"

namespace vornal::model {
namespace {

using LambdaPB = user::v1::Lambda;

// Sets a single owner and a single run-at place, so that the record survives a message round trip
// unchanged; a second owner would be lost in ToPB.
Lambda FullLambda() {
  Lambda l;
  l.id = "l1";
  l.description = "veto";
  l.name = "check";
  l.owner_team_id = "t1";
  l.run_at_device_id = "d1";
  l.script = "return true";
  l.script_content_type = "text/x-lua";
  l.trigger_type_id = "ci46ak932ckr6drbuajg";
  l.created_at = Time::FromUnix(1683000000);
  l.created_by_user_id = "u1";
  l.deleted_at = Time::FromUnix(1683000100);
  l.deleted_by_user_id = "u2";
  l.updated_at = Time::FromUnix(1683000050);
  l.updated_by_user_id = "u3";
  return l;
}

TEST(LambdaTest, Encodings) {
  // Deletion time and deleting user are set but must not appear, as their JSON name is "-". The
  // unset group and user owners are left out, while the false control-plane flag is still written.
  EXPECT_EQ(JsonOf(FullLambda()),
            R"({"id":"l1","description":"veto","name":"check","ownerTeam":"t1",)"
            R"("runAtControlPlane":false,"runAtDevice":"d1","script":"return true",)"
            R"("scriptContentType":"text/x-lua","triggerType":"ci46ak932ckr6drbuajg",)"
            R"("createdAt":"2023-05-02T04:00:00Z","createdBy":"u1",)"
            R"("updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
  // The store form carries what JSON hides, the deletion time and deleting user, and names the
  // identifier "_id".
  EXPECT_EQ(BsonOf(FullLambda()),
            R"({ "_id" : "l1", "description" : "veto", "name" : "check", "ownerTeam" : "t1", )"
            R"("runAtControlPlane" : false, "runAtDevice" : "d1", "script" : "return true", )"
            R"("scriptContentType" : "text/x-lua", "triggerType" : "ci46ak932ckr6drbuajg", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "1683000000000" } }, )"
            R"("createdBy" : "u1", )"
            R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, )"
            R"("deletedBy" : "u2", )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "1683000050000" } }, )"
            R"("updatedBy" : "u3" })");
}

TEST(LambdaTest, RunAtChoices) {
  struct Case {
    const char* name;
    bool control_plane;
    std::string device;
    const char* message_run_at;  // what ToPB sends
    bool back_control_plane;     // what FromPB of that gives
    std::string back_device;
  };
  // The first case is the lossy one: flag true with device "d1" goes out as the control plane
  // only, and comes back with an empty device.
  const Case cases[] = {
      {"control plane wins over a device", true, "d1", "run_at_control_plane: true\n", true, ""},
      {"device", false, "d1", "run_at_device_id: \"d1\"\n", false, "d1"},
      {"nowhere", false, "", "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lambda l;
    l.run_at_control_plane = c.control_plane;
    l.run_at_device_id = c.device;
    // Receives just the run-at choice, because the full message also carries timestamps and texts
    // that would clutter the comparison. It stays empty when neither case matches, which gives the
    // empty text expected for "nowhere".
    LambdaPB run_at_only;
    const LambdaPB message = ToPB(l);
    if (message.run_at_case() == LambdaPB::kRunAtControlPlane) {
      run_at_only.set_run_at_control_plane(message.run_at_control_plane());
    } else if (message.run_at_case() == LambdaPB::kRunAtDeviceId) {
      run_at_only.set_run_at_device_id(message.run_at_device_id());
    }
    EXPECT_EQ(TextOf(run_at_only), c.message_run_at);
    Lambda back;
    // Both fields start with wrong values, so a conversion that wrote only the chosen one would
    // fail; the "nowhere" case needs both cleared.
    back.run_at_device_id = "stale";
    back.run_at_control_plane = true;
    ASSERT_TRUE(FromPB(message, back).ok());
    EXPECT_EQ(back.run_at_control_plane, c.back_control_plane);
    EXPECT_EQ(back.run_at_device_id, c.back_device);
  }

  // A one-of holding the control plane as false runs nowhere and goes back without run-at.
  Lambda nowhere;
  ASSERT_TRUE(FromPB(ParsePB<LambdaPB>("run_at_control_plane: false"), nowhere).ok());
  EXPECT_FALSE(nowhere.run_at_control_plane);
  EXPECT_EQ(nowhere.run_at_device_id, "");
  // The explicit false is not preserved: it becomes an unset one-of, since ToPB writes the flag
  // only when true.
  EXPECT_EQ(ToPB(nowhere).run_at_case(), LambdaPB::RUN_AT_NOT_SET);
}

TEST(LambdaTest, OwnerOneOf) {
  struct Case {
    const char* name;
    std::string group, team, user;  // the record's owners
    const char* owner;              // the one-of ToPB sends
  };
  // Precedence is group, then team, then user. The second case fills all three and expects only
  // "g1"; the first leaves the group empty, so "t1" beats "u1".
  const Case cases[] = {
      {"team and user: the team", "", "t1", "u1", "owner_team_id: \"t1\"\n"},
      {"group first", "g1", "t1", "u1", "owner_group_id: \"g1\"\n"},
      {"user", "", "", "u1", "owner_user_id: \"u1\"\n"},
      {"none: unset", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lambda l;
    l.owner_group_id = c.group;
    l.owner_team_id = c.team;
    l.owner_user_id = c.user;
    // Isolates the owner in the same way as the run-at test, so each expected text is one line or
    // empty.
    LambdaPB owner_only;
    const LambdaPB message = ToPB(l);
    if (message.owner_case() == LambdaPB::kOwnerGroupId) {
      owner_only.set_owner_group_id(message.owner_group_id());
    } else if (message.owner_case() == LambdaPB::kOwnerTeamId) {
      owner_only.set_owner_team_id(message.owner_team_id());
    } else if (message.owner_case() == LambdaPB::kOwnerUserId) {
      owner_only.set_owner_user_id(message.owner_user_id());
    }
    EXPECT_EQ(TextOf(owner_only), c.owner);
  }

  // Inward at most one owner survives; an empty team variant means no owner.
  Lambda l = FullLambda();
  // The record now has team "t1" and user "u1", so the next conversion has two old owners to
  // clear.
  l.owner_user_id = "u1";
  ASSERT_TRUE(FromPB(ParsePB<LambdaPB>(R"(owner_team_id: "")"), l).ok());
  // The joined text is empty only if all three owners are.
  EXPECT_EQ(l.owner_group_id + l.owner_team_id + l.owner_user_id, "");
  ASSERT_TRUE(FromPB(ToPB(FullLambda()), l).ok());
  EXPECT_EQ(l.owner_team_id, "t1");
  EXPECT_EQ(l.owner_user_id, "");
}

TEST(LambdaTest, RoundTripListsAndAssign) {
  Lambda back;
  ASSERT_TRUE(FromPB(ToPB(FullLambda()), back).ok());
  ExpectSameRecord(FullLambda(), back);
  // The default lambda in second place checks that an empty record still takes up a list position.
  const auto list = LambdasFromPB(LambdasToPB({FullLambda(), Lambda{}}));
  ASSERT_EQ(list.size(), 2u);
  ExpectSameRecord(FullLambda(), list[0]);

  Lambda stored;
  stored.id = "l9";
  stored.created_by_user_id = "creator";
  stored.Assign(FullLambda());
  // The expectation starts from the source and puts back what Assign must not touch: identifier
  // and creator keep the stored values, while times, deletion and the other users keep the
  // defaults that the stored record had.
  Lambda expected = FullLambda();
  expected.id = "l9";
  expected.created_at = Time();
  expected.created_by_user_id = "creator";
  expected.deleted_at.reset();
  expected.deleted_by_user_id = "";
  expected.updated_at = Time();
  expected.updated_by_user_id = "";
  ExpectSameRecord(expected, stored);
}

}  // namespace
}  // namespace vornal::model
