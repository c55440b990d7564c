/*
 * Exercises the facilities store against a test database, checking both the facility documents and
 * the lists kept in groups and teams. The fixture seeds the users, groups, team and chassis that
 * the facilities refer to, then each test drives the store and reads raw fields back. The evictor
 * records what it is handed, and Take empties that record, so a test drains it between steps to
 * see the evictions of one operation alone.
 */
#include "cmd/api/storage/mongo/stores/facilities_store.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

class FacilitiesStoreTest : public StoreTest {
 protected:
  // Create and Update refuse ids that name no record, so whatever a test refers to has to be
  // seeded first. This body runs after store_ is initialised, so the indexes are ensured before
  // these records go in.
  FacilitiesStoreTest() {
    for (const char* user : {"u1", "u2"}) Put("users", user);
    for (const char* group : {"g1", "g2"}) Put("groups", group);
    Put("teams", "t1");
    Put("chasses", "c1");
  }

  // Names no owner, so a test that sets none gets "u1" as the owning user.
  static model::Facility NewFacility(const std::string& name) {
    model::Facility facility;
    facility.name = name;
    facility.created_by_user_id = "u1";
    facility.updated_by_user_id = "u1";
    return facility;
  }

  std::unique_ptr<MongoFacilitiesDAO> store_ = NewFacilitiesDAO(*db_, &evictor_);
};

TEST_F(FacilitiesStoreTest, OwnersComeBackToTheCreatorAndListsFollowTheOwners) {
  model::Facility facility = NewFacility("f");
  ASSERT_TRUE(store_->Create(facility).ok());
  EXPECT_EQ(facility.owner_user_id, "u1");
  // A user owner has no list to maintain and no cached copy to drop, so nothing is evicted.
  EXPECT_THAT(evictor_.Take(), IsEmpty());

  // Emptied so that the group is the sole owner; the creator is not filled in again, because one
  // owner is enough.
  facility.owner_user_id.clear();
  facility.owner_group_id = "g1";
  facility.updated_by_user_id = "u2";
  ASSERT_TRUE(store_->Update(facility).ok());
  EXPECT_THAT(Texts("groups", "g1", "facilities"), ElementsAre(facility.id));
  EXPECT_EQ(Text("groups", "g1", "updatedBy"), "u2");
  // The former group id was empty and is left out, which leaves a single pair.
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("group", "g1")));

  facility.owner_group_id = "g2";
  facility.owner_team_id = "t1";
  ASSERT_TRUE(store_->Update(facility).ok());
  EXPECT_THAT(Texts("groups", "g1", "facilities"), IsEmpty());
  EXPECT_THAT(Texts("groups", "g2", "facilities"), ElementsAre(facility.id));
  EXPECT_THAT(Texts("teams", "t1", "facilities"), ElementsAre(facility.id));
  EXPECT_THAT(evictor_.Take(),
              UnorderedElementsAre(Pair("group", "g1"), Pair("group", "g2"), Pair("team", "t1")));

  // Unchanged owners touch no other collection.
  const std::string others = Snapshot({"groups", "teams"});
  ASSERT_TRUE(store_->Update(facility).ok());
  EXPECT_EQ(Snapshot({"groups", "teams"}), others);
  EXPECT_THAT(evictor_.Take(), IsEmpty());

  // Clearing every owner gives the facility back to its creator, whoever calls.
  facility.owner_group_id.clear();
  facility.owner_team_id.clear();
  // The caller differs from the creator "u1", so the check on owner_user_id below tells the two
  // apart.
  facility.updated_by_user_id = "u2";
  ASSERT_TRUE(store_->Update(facility).ok());
  EXPECT_EQ(facility.owner_user_id, "u1");
  EXPECT_EQ(Text("facilities", facility.id, "ownerUser"), "u1");
  EXPECT_THAT(Texts("groups", "g2", "facilities"), IsEmpty());
  EXPECT_THAT(Texts("teams", "t1", "facilities"), IsEmpty());
}

TEST_F(FacilitiesStoreTest, DeleteLeavesTheListsOfOwnersAndNothingElse) {
  Put("facilities", "parent");
  model::Facility facility = NewFacility("f");
  facility.owner_group_id = "g1";
  facility.owner_team_id = "t1";
  facility.chassis_ids = {"c1"};
  facility.parent_facility_id = "parent";
  ASSERT_TRUE(store_->Create(facility).ok());
  EXPECT_EQ(facility.owner_user_id, "");
  // Drops the evictions made by Create, so that the next Take shows those of the delete.
  evictor_.Take();

  ASSERT_TRUE(store_->DeleteSoftlyByID(facility.id, "u2").ok());
  EXPECT_THAT(Texts("groups", "g1", "facilities"), IsEmpty());
  EXPECT_THAT(Texts("teams", "t1", "facilities"), IsEmpty());
  EXPECT_EQ(Text("teams", "t1", "updatedBy"), "u2");
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("group", "g1"), Pair("team", "t1")));
  EXPECT_THAT(Texts("facilities", facility.id, "chasses"), ElementsAre("c1"));
  EXPECT_EQ(Text("facilities", facility.id, "parent"), "parent");
  // A lookup by id still returns a deleted facility; the listing below leaves it out, and the
  // seeded "parent" is the one left.
  EXPECT_TRUE(store_->FindByID(facility.id)->deleted_at.has_value());
  absl::StatusOr<std::vector<model::Facility>> live = store_->FindAllWhere({}, {});
  ASSERT_TRUE(live.ok()) << live.status();
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].id, "parent");

  // With the team document really gone, a second delete gets past the group step and fails at the
  // team step. This also shows that an already deleted facility still goes through the reference
  // upkeep.
  ASSERT_TRUE(db_->GetCollection("teams").DeleteOne(Document{{"_id", "t1"}}).ok());
  EXPECT_EQ(store_->DeleteSoftlyByID(facility.id, "u1").message(),
            "Failed locating referenced team");
}

TEST_F(FacilitiesStoreTest, DanglingReferencesRefuseTheWriteAndWriteNothing) {
  model::Facility stored = NewFacility("stored");
  ASSERT_TRUE(store_->Create(stored).ok());
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*dangle)(model::Facility&);
  };
  const Case cases[] = {
      {"group", [](model::Facility& f) { f.owner_group_id = "missing"; }},
      {"team", [](model::Facility& f) { f.owner_team_id = "missing"; }},
      {"user", [](model::Facility& f) { f.owner_user_id = "missing"; }},
      {"parent", [](model::Facility& f) { f.parent_facility_id = "missing"; }},
      {"chassis",
       [](model::Facility& f) {
         // The valid id comes first, so checking just the head of the list would not pass this
         // case.
         f.chassis_ids = {"c1", "missing"};
       }},
      {"child", [](model::Facility& f) { f.child_facility_ids = {"missing"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Snapshot({"facilities", "groups", "teams"});
    model::Facility created = NewFacility("new");
    // A valid group owner means that a list update made before the reference check would show up
    // in the snapshot. The "group" case overwrites it.
    created.owner_group_id = "g1";
    c.dangle(created);
    EXPECT_TRUE(IsContractNotFound(store_->Create(created)));
    model::Facility updated = stored;
    c.dangle(updated);
    EXPECT_TRUE(IsContractNotFound(store_->Update(updated)));
    // One comparison covers both refused writes; "facilities" is included so that a changed stored
    // record would be noticed too.
    EXPECT_EQ(Snapshot({"facilities", "groups", "teams"}), before);
  }
}

TEST_F(FacilitiesStoreTest, OwnerFiltersTakeNil) {
  model::Facility grouped = NewFacility("grouped");
  grouped.owner_group_id = "g1";
  ASSERT_TRUE(store_->Create(grouped).ok());
  model::Facility own = NewFacility("own");
  ASSERT_TRUE(store_->Create(own).ok());
  dao::FacilityFilter no_group;
  // The marker asks for facilities without an owning group, so "own" matches and "grouped" does
  // not.
  no_group.owner_group_id = "{{nil}}";
  absl::StatusOr<std::vector<model::Facility>> found = store_->FindAllWhere(no_group, {});
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, own.id);
}

TEST_F(FacilitiesStoreTest, AFailureMidwayStillEvictsAndReturnsTheError) {
  model::Facility facility = NewFacility("f");
  facility.owner_group_id = "g1";
  facility.owner_team_id = "t1";
  // Fails one update command on "groups". The facility itself goes in through an insert, so Create
  // gets as far as its first owner step.
  FailNext(Document{{"command", "update"}, {"code", 2}, {"times", 1}, {"collection", "groups"}});
  const absl::Status status = store_->Create(facility);
  ClearFailures("update");
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(store_->FindByID(facility.id).ok()) << "the facility stays inserted";
  EXPECT_THAT(Texts("teams", "t1", "facilities"), IsEmpty()) << "later steps do not run";
  // The group is evicted although its update failed, because Create evicts before it returns the
  // status.
  EXPECT_THAT(evictor_.Take(), ElementsAre(Pair("group", "g1")));
}

}  // namespace
}  // namespace vornal::mongo
