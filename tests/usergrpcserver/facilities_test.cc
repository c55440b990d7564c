// The facility validation, access rule and five operations.

#include <string>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Runs the facility operations of the user service through a fixture, checking returned statuses
// and what the stores hold afterwards. The helpers wrap a message in a request, build a call
// context for the given caller and return the service's answer, so a test reads as who does what.
// Tests set up records through the fixture or directly through the DAO, which reaches states such
// as a facility with no owner user. The two users, Alice and Bob, are created before each test
// body and mostly play owner and outsider, or owner and group member.
class FacilitiesTest : public ::testing::Test {
 protected:
  FacilitiesTest() : alice_(f_.NewUser("alice")), bob_(f_.NewUser("bob")) {}

  // Copying through mutable_facility() marks the field as present even when the facility is empty,
  // so this helper cannot send a request that lacks one.
  absl::StatusOr<user::v1::CreateFacilityResponse> Create(const user::v1::Facility& facility,
                                                          const std::string& caller) {
    user::v1::CreateFacilityRequest request;
    *request.mutable_facility() = facility;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().CreateFacility(ctx, request);
  }
  absl::StatusOr<user::v1::UpdateFacilityResponse> Update(const user::v1::Facility& facility,
                                                          const std::string& caller) {
    user::v1::UpdateFacilityRequest request;
    *request.mutable_facility() = facility;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().UpdateFacility(ctx, request);
  }
  // Keeps only the status; a test that needs the returned facility has to call the service itself.
  absl::Status Find(const std::string& id, const std::string& caller) {
    user::v1::FindFacilityRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindFacility(ctx, request).status();
  }
  absl::Status Delete(const std::string& id, const std::string& caller) {
    user::v1::DeleteFacilityRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().DeleteFacility(ctx, request).status();
  }
  absl::StatusOr<user::v1::FindFacilitiesResponse> List(const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindFacilities(ctx, user::v1::FindFacilitiesRequest());
  }

  // Must stay declared before the users: members are initialized in declaration order, and both
  // users are created through this fixture.
  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult alice_;
  const testing::UserServiceFixture::NewUserResult bob_;
};

TEST_F(FacilitiesTest, AccessByOwnerAndGroupMembership) {
  // The owner user reads and writes without further lookups.
  const model::Facility own = PutFacility(f_, "own", alice_.id);
  // Setting up the users and the facility may touch the stores, so the counts restart here and
  // cover the owner's read alone.
  f_.counting().ResetCounts();
  EXPECT_TRUE(Find(own.id, alice_.id).ok());
  EXPECT_EQ(
      f_.counting().groups->Total() + f_.counting().teams->Total() + f_.counting().users->Total(),
      0);

  // A member of the owning group (from her user record) reads, but may not change or delete.
  const std::string group = f_.NewGroup(bob_.id, {alice_.id});
  const model::Facility grouped = PutFacility(f_, "grouped", bob_.id, "", group);
  model::Facility stored = *f_.stores().facilities_dao->FindByID(grouped.id);
  // Clearing the owner user leaves the group as the facility's owner, so the read below rests on
  // Alice's membership.
  stored.owner_user_id.clear();
  ASSERT_TRUE(f_.stores().facilities_dao->Update(stored).ok());
  EXPECT_TRUE(Find(grouped.id, alice_.id).ok());
  // The stored facility is sent back unchanged, so the refusal is about who is calling and not
  // about the content.
  EXPECT_EQ(Update(model::ToPB(stored), alice_.id).status().message(),
            "Unauthorized attempt to access a facility");
  EXPECT_EQ(Delete(grouped.id, alice_.id).message(),
            "You are not authorized to delete this record");
  EXPECT_EQ(Find(grouped.id, f_.NewUser("carol").id).code(), absl::StatusCode::kPermissionDenied);

  // A vanished owning team fails the check of a non-owner, and the whole list.
  const std::string team = f_.NewTeam(bob_.id);
  const model::Facility teamed = PutFacility(f_, "teamed", "", "", "", team);
  // The missing team surfaces as an internal error carrying the store's text, not as a denied
  // permission.
  f_.counting().teams->FailCall("FindByID", 1, dao::ErrNotFound());
  const absl::Status vanished = Find(teamed.id, alice_.id);
  EXPECT_EQ(vanished.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(vanished.message(), "not found");
  // The failure is set up again for the list, which reports the error instead of skipping the one
  // facility it cannot check.
  f_.counting().teams->FailCall("FindByID", 1, dao::ErrNotFound());
  EXPECT_EQ(List(alice_.id).status().code(), absl::StatusCode::kInternal);
}

TEST_F(FacilitiesTest, Validation) {
  const model::Facility parent = PutFacility(f_, "parent", alice_.id);
  struct Case {
    std::string name;
    std::function<void(user::v1::Facility&)> make;
    std::string want;
  };
  const Case cases[] = {
      {"self as child twice and as parent",
       [](user::v1::Facility& m) {
         // Findings are made per reference and not merged: two equal child entries plus the parent
         // give three, joined by "; ".
         m.set_id("self");
         m.add_child_facility_ids("self");
         m.add_child_facility_ids("self");
         m.set_parent_facility_id("self");
       },
       "A facility may not contain itself; A facility may not contain itself; A facility may "
       "not contain itself"},
      {"empty name and unknown parent",
       [](user::v1::Facility& m) {
         // The loop has already set a name, so it must be cleared to get the finding, which comes
         // before the one on the parent.
         m.clear_name();
         m.set_parent_facility_id("no-such-facility");
       },
       "A name is required; A parent facility, when referenced, must be valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::Facility message;
    // A valid name as the starting point means that only the case's own edits can produce
    // findings.
    message.set_name("site");
    c.make(message);
    EXPECT_EQ(Create(message, alice_.id).status().message(), c.want);
    // An update answers its findings even for a facility that does not exist.
    EXPECT_EQ(Update(message, alice_.id).status().message(), c.want);
  }
  // Calls the service directly because the request must have no facility set at all.
  user::v1::CreateFacilityRequest empty;
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  EXPECT_EQ(f_.service().CreateFacility(ctx, empty).status().message(), "A facility is required");

  // A deleted facility is still a valid parent, found by identifier and left out of lists.
  ASSERT_TRUE(Delete(parent.id, alice_.id).ok());
  // Deleting and finding word an unknown identifier differently, so the two texts are checked
  // separately.
  EXPECT_EQ(Delete("no-such-facility", alice_.id).message(), "No such facility");
  EXPECT_EQ(Find("no-such-facility", alice_.id).message(), "not found");
  user::v1::Facility child;
  child.set_name("child");
  child.set_parent_facility_id(parent.id);
  EXPECT_TRUE(Create(child, alice_.id).ok());
  user::v1::FindFacilityRequest find;
  find.set_id(parent.id);
  const absl::StatusOr<user::v1::FindFacilityResponse> found = f_.service().FindFacility(ctx, find);
  ASSERT_TRUE(found.ok()) << found.status();
  // Deletion only marks the record, which is why it can still be found and referenced.
  EXPECT_TRUE(found->facility().has_deleted_at());
  const absl::StatusOr<user::v1::FindFacilitiesResponse> listed = List(alice_.id);
  ASSERT_TRUE(listed.ok());
  // The one entry is the child: the parent is deleted, and the creations tried in the loop were
  // all refused.
  EXPECT_EQ(listed->facilities_size(), 1);
}

TEST_F(FacilitiesTest, StoreReferencesAndKeptFields) {
  // Capture has to begin before the failing creation for its log line to be seen.
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  user::v1::Facility dangling;
  dangling.set_name("dangling");
  // An unknown owning team is not reported as a validation finding, unlike an unknown parent; the
  // lookup error comes back as an internal one.
  dangling.set_owner_team_id("no-such-team");
  const absl::Status refused = Create(dangling, alice_.id).status();
  EXPECT_EQ(refused.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(refused.message(), "not found");
  EXPECT_TRUE(log->Contains("msg=\"Failed creating new facility\""));
  // Dropping the team leaves the chassis as the only reference that can fail.
  dangling.clear_owner_team_id();
  dangling.add_chassis_ids("no-such-chassis");
  EXPECT_EQ(Create(dangling, alice_.id).status().message(), "not found");

  // An update keeps the owning group and the location that the message cannot carry.
  const std::string group = f_.NewGroup(alice_.id, {bob_.id});
  model::Facility site = PutFacility(f_, "site", alice_.id, "", group);
  site = *f_.stores().facilities_dao->FindByID(site.id);
  // With no owner user, Alice's right to update must come through the group, where she is the
  // first argument of NewGroup; a user who is only in the member list is refused in the access
  // test.
  site.owner_user_id.clear();
  // The city is written through the DAO, since the message has no way to carry it.
  site.location.postal_address.emplace().city = "Lyon";
  ASSERT_TRUE(f_.stores().facilities_dao->Update(site).ok());
  user::v1::Facility change = model::ToPB(site);
  change.set_description("renamed");
  ASSERT_TRUE(Update(change, alice_.id).ok());
  // Reads the store again, because the response would not show whether the location survived.
  const model::Facility after = *f_.stores().facilities_dao->FindByID(site.id);
  EXPECT_EQ(after.owner_group_id, group);
  ASSERT_TRUE(after.location.postal_address.has_value());
  EXPECT_EQ(after.location.postal_address->city, "Lyon");
  EXPECT_EQ(after.description, "renamed");
  EXPECT_TRUE(Find(site.id, bob_.id).ok());  // the group's member still reads it
}

TEST_F(FacilitiesTest, NewLinksMustBeWritableByTheCaller) {
  const model::Facility bobs = PutFacility(f_, "bob's", bob_.id);
  const model::Chassis bobs_rack = PutChassis(f_, {.name = "rack", .owner_user = bob_.id});
  const std::string bobs_team = f_.NewTeam(bob_.id);
  struct Case {
    std::string name;
    std::function<void(user::v1::Facility&)> link;
    std::string want;
  };
  // Each case adds a single link to something of Bob's, so the expected text tells which kind of
  // record was refused. The lambdas capture by reference and rely on the locals above outliving
  // the loop.
  const Case cases[] = {
      {"parent", [&](user::v1::Facility& m) { m.set_parent_facility_id(bobs.id); },
       "Unauthorized attempt to access a facility"},
      {"child", [&](user::v1::Facility& m) { m.add_child_facility_ids(bobs.id); },
       "Unauthorized attempt to access a facility"},
      {"chassis", [&](user::v1::Facility& m) { m.add_chassis_ids(bobs_rack.id); },
       "Unauthorized attempt to access a chassis"},
      {"team", [&](user::v1::Facility& m) { m.set_owner_team_id(bobs_team); },
       "Unauthorized attempt to access a team"},
  };
  // Alice owns this facility, so a refused update can only stem from the added link.
  const model::Facility mine = PutFacility(f_, "mine", alice_.id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::Facility message;
    message.set_name("linking");
    c.link(message);
    EXPECT_EQ(Create(message, alice_.id).status().message(), c.want);
    // A fresh message for each case keeps the links of earlier cases from piling up.
    user::v1::Facility update = model::ToPB(mine);
    c.link(update);
    EXPECT_EQ(Update(update, alice_.id).status().message(), c.want);
  }
}

}  // namespace
}  // namespace vornal::usergrpcservertest
