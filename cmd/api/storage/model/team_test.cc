// Teams, groups and invites.
#include "cmd/api/storage/model/team.h"

#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/model/group_pb.h"
#include "cmd/api/storage/model/invite.h"
#include "cmd/api/storage/model/invite_pb.h"
#include "cmd/api/storage/model/record_compare_test_util.h"
#include "cmd/api/storage/model/team_pb.h"
#include "gtest/gtest.h"
#include "vornal/user/v1/enums.pb.h"

namespace vornal::model {
namespace {

// A group with its deletion fields set, for the tests of what is stored but not sent as JSON. The
// three times lie 0, 100 and 50 seconds after the same base, so a conversion that mixes them up
// gives a visible difference.
Group FullGroup() {
  Group g;
  g.id = "g1";
  g.chassis_ids = {"c1"};
  g.child_group_ids = {"g2"};
  g.description = "lab";
  g.device_ids = {"d1"};
  g.facility_ids = {"f1"};
  g.member_user_ids = {"u2"};
  g.name = "Lab";
  g.owner_user_id = "u1";
  g.parent_group_id = "g0";
  g.created_at = Time::FromUnix(1683000000);
  g.created_by_user_id = "u1";
  g.deleted_at = Time::FromUnix(1683000100);
  g.deleted_by_user_id = "u2";
  g.updated_at = Time::FromUnix(1683000050);
  g.updated_by_user_id = "u3";
  return g;
}

// Unlike FullGroup this team is not deleted, so its round trip covers the branch of ToPB that
// leaves deleted_at unset. It has two members, so that a change in their order would show.
Team FullTeam() {
  Team t;
  t.id = "t1";
  t.chassis_ids = {"c1"};
  t.description = "ops";
  t.device_ids = {"d1"};
  t.facility_ids = {"f1"};
  t.member_user_ids = {"u2", "u3"};
  t.name = "Ops";
  t.owner_user_id = "u1";
  t.created_at = Time::FromUnix(1683000000);
  t.created_by_user_id = "u1";
  t.updated_at = Time::FromUnix(1683000050);
  t.updated_by_user_id = "u3";
  return t;
}

TEST(TeamTest, Encodings) {
  // The owner is "owner" in a team and "ownerUser" in a group.
  EXPECT_EQ(JsonOf(FullTeam()),
            R"({"id":"t1","chasses":["c1"],"description":"ops","devices":["d1"],)"
            R"("facilities":["f1"],"members":["u2","u3"],"name":"Ops","owner":"u1",)"
            R"("createdAt":"2023-05-02T04:00:00Z","createdBy":"u1",)"
            R"("updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
  // The same instant has two forms: 1683000000 seconds is stored as 1683000000000 milliseconds
  // here and written as 2023-05-02T04:00:00Z in JSON.
  EXPECT_EQ(BsonOf(FullGroup()),
            R"({ "_id" : "g1", "chasses" : [ "c1" ], "children" : [ "g2" ], )"
            R"("description" : "lab", "devices" : [ "d1" ], "facilities" : [ "f1" ], )"
            R"("members" : [ "u2" ], "name" : "Lab", "ownerUser" : "u1", "parent" : "g0", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "1683000000000" } }, )"
            R"("createdBy" : "u1", )"
            R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, )"
            R"("deletedBy" : "u2", )"
            R"("updatedAt" : { "$date" : { "$numberLong" : "1683000050000" } }, )"
            R"("updatedBy" : "u3" })");
  // The group is deleted, yet neither the deletion time nor the deleting user appears in the JSON,
  // while the BSON above holds both.
  EXPECT_EQ(JsonOf(FullGroup()),
            R"({"id":"g1","chasses":["c1"],"children":["g2"],"description":"lab",)"
            R"("devices":["d1"],"facilities":["f1"],"members":["u2"],"name":"Lab",)"
            R"("ownerUser":"u1","parent":"g0","createdAt":"2023-05-02T04:00:00Z",)"
            R"("createdBy":"u1","updatedAt":"2023-05-02T04:00:50Z","updatedBy":"u3"})");
}

TEST(TeamTest, OwnerOneOfHoldsTheUserAlone) {
  // Without an owner the one-of holds an empty user identifier, which converts back to no
  // owner.
  const user::v1::Group message = ToPB(Group{});
  ASSERT_EQ(message.owner_case(), user::v1::Group::kOwnerUserId);
  EXPECT_EQ(message.owner_user_id(), "");
  // The target starts with the owner "u1", so the empty owner checked below can only come from the
  // message.
  Group back = FullGroup();
  FromPB(message, back);
  EXPECT_EQ(back.owner_user_id, "");

  // A message whose one-of is unset keeps the stored owner.
  Team stored = FullTeam();
  // Only the name is present: the owner case is not kOwnerUserId, so "u1" stays while "Ops" is
  // replaced.
  FromPB(ParsePB<user::v1::Team>(R"(name: "Ops 2")"), stored);
  EXPECT_EQ(stored.owner_user_id, "u1");
  EXPECT_EQ(stored.name, "Ops 2");
  FromPB(ParsePB<user::v1::Team>(R"(owner_user_id: "u9")"), stored);
  EXPECT_EQ(stored.owner_user_id, "u9");
}

// The round trips cover a record with a deletion time and one without. The list conversions are
// then checked on the repeated fields of real response messages.
TEST(TeamTest, Conversions) {
  ExpectSameRecord(FullTeam(), MessageRoundTrip(FullTeam()));
  ExpectSameRecord(FullGroup(), MessageRoundTrip(FullGroup()));
  // Empty texts must stay absent from the message and not be sent as present but empty.
  const user::v1::Team empty = ToPB(Team{});
  EXPECT_FALSE(empty.has_id());
  EXPECT_FALSE(empty.has_description());
  EXPECT_FALSE(ToPB(Group{}).has_parent_group_id());

  user::v1::FindTeamsResponse teams;
  *teams.add_teams() = ToPB(FullTeam());
  const auto team_list = TeamsFromPB(teams.teams());
  // The size is asserted, not merely expected, because the next check reads element 0 and must not
  // run on an empty list.
  ASSERT_EQ(team_list.size(), 1u);
  ExpectSameRecord(FullTeam(), team_list[0]);
  user::v1::FindGroupsResponse groups;
  *groups.add_groups() = ToPB(FullGroup());
  *groups.add_groups() = ToPB(Group{});
  const auto group_list = GroupsFromPB(groups.groups());
  // The second group is empty and still counts: a list conversion gives one record for each
  // message and skips none.
  ASSERT_EQ(group_list.size(), 2u);
  ExpectSameRecord(FullGroup(), group_list[0]);
}

// Assign replaces what a user may edit and keeps the identity and the audit fields. Each request
// therefore carries values that differ from the stored ones on both sides of that line.
TEST(TeamTest, Assign) {
  Group stored = FullGroup();
  Group request;
  request.id = "other";
  request.name = "Lab 2";
  request.parent_group_id = "g9";
  request.created_by_user_id = "u9";
  stored.Assign(request);
  EXPECT_EQ(stored.parent_group_id, "g9");
  EXPECT_EQ(stored.name, "Lab 2");
  // The request names no children and no owner, and the stored ones are cleared: Assign replaces
  // fields and does not merge them.
  EXPECT_TRUE(stored.child_group_ids.empty());
  EXPECT_EQ(stored.owner_user_id, "");
  EXPECT_EQ(stored.id, "g1");
  EXPECT_EQ(stored.created_by_user_id, "u1");
  // The request has no deletion time, so a copy of that field would have brought the group back.
  EXPECT_TRUE(stored.deleted_at.has_value());
  EXPECT_EQ(stored.deleted_by_user_id, "u2");

  Team team = FullTeam();
  Team team_request;
  team_request.member_user_ids = {"u4"};
  team_request.owner_user_id = "u4";
  team.Assign(team_request);
  // The list is replaced, not extended: "u2" and "u3" are gone and only "u4" is left.
  EXPECT_EQ(team.member_user_ids, List<std::string>({"u4"}));
  EXPECT_EQ(team.owner_user_id, "u4");
  EXPECT_TRUE(team.chassis_ids.empty());
  EXPECT_EQ(team.id, "t1");
}

TEST(InviteTest, TypeAndConversions) {
  struct Case {
    const char* name;
    std::string stored;
    user::v1::InviteType type;
  };
  // A stored type is free text, so it may match no member of the enum; the conversion then falls
  // back to IT_JoinATeam and does not fail.
  const Case out[] = {
      {"known", "JoinATeam", user::v1::IT_JoinATeam},
      {"unknown name gives member 0", "LeaveATeam", user::v1::IT_JoinATeam},
      {"empty", "", user::v1::IT_JoinATeam},
  };
  for (const Case& c : out) {
    SCOPED_TRACE(c.name);
    Invite i;
    i.type = c.stored;
    EXPECT_EQ(ToPB(i).type(), c.type);
  }
  Invite i;
  FromPB(ParsePB<user::v1::Invite>("type: IT_JoinATeam"), i);
  EXPECT_EQ(i.type, "JoinATeam");
  // The other direction has no such fallback. The record still holds "JoinATeam" from the step
  // before, so the empty type shows that a number without a name overwrites it.
  user::v1::Invite unknown;
  unknown.set_type(static_cast<user::v1::InviteType>(5));
  FromPB(unknown, i);
  EXPECT_EQ(i.type, "");

  Invite full;
  full.id = "in1";
  full.description = "welcome";
  full.recipient_email = "bob@example.com";
  full.team_id = "t1";
  full.type = "JoinATeam";
  full.created_at = Time::FromUnix(1683000000);
  full.created_by_user_id = "u1";
  full.deleted_at = Time::FromUnix(1683000100);
  full.deleted_by_user_id = "u2";
  EXPECT_EQ(JsonOf(full),
            R"({"id":"in1","description":"welcome","recipientEmail":"bob@example.com",)"
            R"("team":"t1","type":"JoinATeam","createdAt":"2023-05-02T04:00:00Z",)"
            R"("createdBy":"u1"})");
  EXPECT_EQ(BsonOf(full),
            R"({ "_id" : "in1", "description" : "welcome", "recipientEmail" : "bob@example.com", )"
            R"("team" : "t1", "type" : "JoinATeam", )"
            R"("createdAt" : { "$date" : { "$numberLong" : "1683000000000" } }, )"
            R"("createdBy" : "u1", )"
            R"("deletedAt" : { "$date" : { "$numberLong" : "1683000100000" } }, )"
            R"("deletedBy" : "u2" })");
  // The deleting user stays in the store: never sent, never read.
  const user::v1::Invite message = ToPB(full);
  EXPECT_FALSE(message.has_deleted_by_user_id());
  Invite sent_back;
  user::v1::Invite with_deleter = message;
  // The message is given a deleting user by hand, since ToPB never sets one, to show that FromPB
  // ignores it as well.
  with_deleter.set_deleted_by_user_id("u3");
  FromPB(with_deleter, sent_back);
  EXPECT_EQ(sent_back.deleted_by_user_id, "");
  // What a round trip should give: the deletion time travels and stays in the expected record,
  // only the deleting user is lost.
  Invite travelled = full;
  travelled.deleted_by_user_id.clear();
  ExpectSameRecord(travelled, MessageRoundTrip(full));
  // An empty invite shows the difference between the two times: the optional deletion is left out,
  // the creation time is written even when zero.
  EXPECT_FALSE(ToPB(Invite{}).has_deleted_at());
  EXPECT_TRUE(ToPB(Invite{}).has_created_at());
  user::v1::FindInvitesResponse invites;
  *invites.add_invites() = message;
  const auto list = InvitesFromPB(invites.invites());
  ASSERT_EQ(list.size(), 1u);
  ExpectSameRecord(travelled, list[0]);
}

}  // namespace
}  // namespace vornal::model
