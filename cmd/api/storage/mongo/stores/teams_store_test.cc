/*
 * Runs the team store against the fixture's database and reads the raw documents back, so that the
 * effects on users, chassis, devices and facilities show as well as the teams themselves. Records
 * the store does not create are put in directly. The evictor is the fixture's own: Take answers
 * what has been evicted since it was last asked, which lets a test check one step at a time.
 */
#include "cmd/api/storage/mongo/stores/teams_store.h"

#include <optional>
#include <string>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The users exist before a test begins because Create and Update check the references of a team.
// The store is built by NewTeamsDAO, so its indexes are in place too.
class TeamsStoreTest : public StoreTest {
 protected:
  TeamsStoreTest() {
    for (const char* user : {"u1", "u2", "u3", "boss"}) Put("users", user);
  }

  // Leaves the id empty; Create fills it in, and the tests read it from the record afterwards.
  // "boss" acts as creator and updater but is not made a member here, so a "boss" stamp on a user
  // document can be told from the member's own name.
  model::Team NewTeam(const std::string& owner, std::vector<std::string> members) {
    model::Team team;
    team.name = "t";
    team.owner_user_id = owner;
    team.member_user_ids = model::List<std::string>(members.begin(), members.end());
    team.created_by_user_id = "boss";
    team.updated_by_user_id = "boss";
    return team;
  }

  std::unique_ptr<MongoTeamsDAO> store_ = NewTeamsDAO(*db_, &evictor_);
};

// Creation must write the completed member list and add the team to the set of each user on it,
// the appended owner included.
TEST_F(TeamsStoreTest, TheOwnerIsAlwaysAMemberAndMembersKnowTheirTeams) {
  struct Case {
    const char* name;
    std::string owner;
    std::vector<std::string> members;
    std::vector<std::string> want_members;
  };
  const Case cases[] = {
      {"owner and no members", "u1", {}, {"u1"}},
      {"no owner", "", {"u2", "u3"}, {"u2", "u3"}},
      {"owner appended after the members", "u1", {"u2"}, {"u2", "u1"}},
      {"owner already a member", "u1", {"u1", "u2"}, {"u1", "u2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Team team = NewTeam(c.owner, c.members);
    ASSERT_TRUE(store_->Create(team).ok());
    EXPECT_THAT(Texts("teams", team.id, "members"), ElementsAreArray(c.want_members));
    for (const std::string& member : c.want_members) {
      // The cases share one database, so a user such as "u2" collects several teams; the check is
      // therefore for this team among them, not for an exact set.
      EXPECT_THAT(Texts("users", member, "teams"), ::testing::Contains(team.id));
      EXPECT_EQ(Text("users", member, "updatedBy"), "boss");
    }
  }
}

// Follows one team through two updates, then tries one that is not stored.
TEST_F(TeamsStoreTest, UpdatesFollowTheMemberListAndKeepTheOwnerIn) {
  model::Team team = NewTeam("u1", {"u2"});
  ASSERT_TRUE(store_->Create(team).ok());

  // A list without the owner gets it back; the owner's set is left as it was.
  team.member_user_ids = {"u2", "u3"};
  team.updated_by_user_id = "u2";
  ASSERT_TRUE(store_->Update(team).ok());
  // The order matters here: the owner goes to the end of the list the caller gave.
  EXPECT_THAT(Texts("teams", team.id, "members"), ElementsAre("u2", "u3", "u1"));
  EXPECT_THAT(Texts("users", "u3", "teams"), ElementsAre(team.id));
  EXPECT_EQ(Text("users", "u3", "updatedBy"), "u2");
  // "u1" was a member before and after, so its document was not written and keeps the stamp from
  // the creation.
  EXPECT_EQ(Text("users", "u1", "updatedBy"), "boss");

  // A new owner joins; the former owner, left out of the list, leaves.
  team.owner_user_id = "u3";
  // The owner "u3" is appended, giving {"u2", "u3"} against the stored {"u2", "u3", "u1"}: nobody
  // is added and "u1" is removed.
  team.member_user_ids = {"u2"};
  ASSERT_TRUE(store_->Update(team).ok());
  EXPECT_THAT(Texts("teams", team.id, "members"), ElementsAre("u2", "u3"));
  EXPECT_THAT(Texts("users", "u1", "teams"), IsEmpty());
  EXPECT_THAT(Texts("users", "u3", "teams"), ElementsAre(team.id));
  // Updates change no ownership of chassis or devices, so there is nothing to evict.
  EXPECT_THAT(evictor_.Take(), IsEmpty());

  // An unknown id must fail without inserting the team.
  model::Team stranger = NewTeam("u1", {});
  stranger.id = "nosuchteam";
  EXPECT_EQ(store_->Update(stranger), dao::ErrNotFound());
  EXPECT_FALSE(Get("teams", "nosuchteam").has_value());
}

// The records cover a live chassis, one marked deleted, one of another team, and a device that
// already has an owning user.
TEST_F(TeamsStoreTest, DeletionHandsOwnedRecordsToTheDeleter) {
  model::Team team = NewTeam("u1", {"u2"});
  ASSERT_TRUE(store_->Create(team).ok());
  Put("chasses", "c1", Document{{"ownerTeam", team.id}});
  // Selection goes by "ownerTeam" alone, so the deletion mark does not keep this chassis from
  // being handed over.
  Put("chasses", "c2", Document{{"ownerTeam", team.id}, {"deletedAt", absl::Now()}});
  Put("chasses", "c3", Document{{"ownerTeam", "other"}});
  Put("devices", "d1", Document{{"ownerTeam", team.id}, {"ownerUser", "u2"}});

  ASSERT_TRUE(store_->DeleteSoftlyByID(team.id, "boss").ok());
  for (const auto& [collection, id] : std::vector<std::pair<std::string, std::string>>{
           {"chasses", "c1"}, {"chasses", "c2"}, {"devices", "d1"}}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(Has(collection, id, "ownerTeam"));
    EXPECT_EQ(Text(collection, id, "ownerUser"), "boss");
    EXPECT_EQ(Text(collection, id, "updatedBy"), "boss");
  }
  EXPECT_EQ(Text("chasses", "c3", "ownerTeam"), "other");
  EXPECT_THAT(Texts("users", "u1", "teams"), IsEmpty());
  EXPECT_THAT(Texts("users", "u2", "teams"), IsEmpty());
  // No order is asked of the lookup in HandOver, hence the unordered match.
  EXPECT_THAT(evictor_.Take(), UnorderedElementsAre(Pair("chassis", "c1"), Pair("chassis", "c2"),
                                                    Pair("device", "d1")));
  // The deleted team can still be found by id but has left the default listing.
  EXPECT_TRUE(store_->FindByID(team.id)->deleted_at.has_value());
  EXPECT_THAT(*store_->FindAllWhere({}), IsEmpty());

  // A repeated deletion renews the mark and hands over what has named the team since.
  Put("facilities", "f1", Document{{"ownerTeam", team.id}});
  ASSERT_TRUE(store_->DeleteSoftlyByID(team.id, "u3").ok());
  EXPECT_EQ(Text("teams", team.id, "deletedBy"), "u3");
  EXPECT_EQ(Text("facilities", "f1", "ownerUser"), "u3");
  // Facilities are not cached, and the chassis and device stopped naming the team at the first
  // deletion, so the second one evicts nothing.
  EXPECT_THAT(evictor_.Take(), IsEmpty());
  EXPECT_EQ(store_->DeleteSoftlyByID("nosuchteam", "u3"), dao::ErrNotFound());
}

// Shows what a failure part-way leaves behind, and that a second call completes the work.
TEST_F(TeamsStoreTest, AFailedHandOverLeavesTheRestForARepeatedDeletion) {
  model::Team team = NewTeam("u1", {});
  ASSERT_TRUE(store_->Create(team).ok());
  Put("chasses", "c1", Document{{"ownerTeam", team.id}});
  Put("devices", "d1", Document{{"ownerTeam", team.id}});

  // Fails one update on "chasses". The mark on the team and the changes to its members are made in
  // other collections and come earlier, so they go through.
  FailNext(Document{{"command", "update"}, {"code", 2}, {"times", 1}, {"collection", "chasses"}});
  EXPECT_FALSE(store_->DeleteSoftlyByID(team.id, "boss").ok());
  EXPECT_TRUE(store_->FindByID(team.id)->deleted_at.has_value());
  EXPECT_EQ(Text("chasses", "c1", "ownerTeam"), team.id);
  // Devices come after chassis in the deletion, so this one was not reached.
  EXPECT_EQ(Text("devices", "d1", "ownerTeam"), team.id);
  // The chassis may have been changed: its cached copy goes anyway.
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("chassis", "c1")));

  ASSERT_TRUE(store_->DeleteSoftlyByID(team.id, "boss").ok());
  EXPECT_EQ(Text("chasses", "c1", "ownerUser"), "boss");
  EXPECT_EQ(Text("devices", "d1", "ownerUser"), "boss");
}

// Four teams are created, two of them then deleted, and a fifth document is put in directly.
TEST_F(TeamsStoreTest, ListingsSelectLiveTeamsByOwnerNameAndMembership) {
  model::Team owned = NewTeam("u1", {"u2"});
  owned.name = "alpha";
  model::Team ownerless = NewTeam("", {"u2"});
  ownerless.name = "beta";
  model::Team deleted = NewTeam("", {});
  model::Team deleted_of_u2 = NewTeam("u3", {"u2"});
  for (model::Team* team : {&owned, &ownerless, &deleted, &deleted_of_u2}) {
    ASSERT_TRUE(store_->Create(*team).ok());
  }
  ASSERT_TRUE(store_->DeleteSoftlyByID(deleted.id, "boss").ok());
  ASSERT_TRUE(store_->DeleteSoftlyByID(deleted_of_u2.id, "boss").ok());
  // Has no "name" field at all, which is what the case without a name looks for.
  Put("teams", "nameless", Document{{"owner", "u3"}});

  using Opt = std::optional<std::string>;
  struct Case {
    const char* name;
    Opt id, team_name, owner, owner_or_member;
    std::vector<std::string> want;
    bool with_deleted = false;
  };
  // "{{nil}}" asks for documents without the field. The team "deleted" has no owner either, yet is
  // missing from the second case because of its mark. "deleted_of_u2" is owned by "u3" with "u2"
  // as member, so it turns up for both users once deleted teams are let in.
  const Case cases[] = {
      {"every live team", {}, {}, {}, {}, {owned.id, ownerless.id, "nameless"}},
      {"without an owner", {}, {}, "{{nil}}", {}, {ownerless.id}},
      {"owned by u1", {}, {}, "u1", {}, {owned.id}},
      {"without a name", {}, "{{nil}}", {}, {}, {"nameless"}},
      {"by name", {}, "beta", {}, {}, {ownerless.id}},
      {"by identifier", owned.id, {}, {}, {}, {owned.id}},
      {"u2 as member", {}, {}, {}, "u2", {owned.id, ownerless.id}},
      {"u3 as owner", {}, {}, {}, "u3", {"nameless"}},
      {"u2 as member, deleted too",
       {},
       {},
       {},
       "u2",
       {owned.id, ownerless.id, deleted_of_u2.id},
       true},
      {"u3 as owner, deleted too", {}, {}, {}, "u3", {"nameless", deleted_of_u2.id}, true},
      {"every team, deleted too",
       {},
       {},
       {},
       {},
       {owned.id, ownerless.id, deleted.id, deleted_of_u2.id, "nameless"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dao::TeamFilter filter;
    filter.id = c.id;
    filter.name = c.team_name;
    filter.owner_user_id = c.owner;
    filter.owner_or_member_of_user_id = c.owner_or_member;
    filter.with_deleted = c.with_deleted;
    absl::StatusOr<std::vector<model::Team>> found = store_->FindAllWhere(filter);
    ASSERT_TRUE(found.ok()) << found.status();
    EXPECT_THAT(IdsOf(*found), ::testing::UnorderedElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace vornal::mongo
