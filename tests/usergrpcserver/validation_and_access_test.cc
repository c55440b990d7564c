// ValidateChassis and the chassis access rule, through the service over the real stores.

#include <string>
#include <vector>

#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/usergrpcserver/chassis_access.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks chassis validation and chassis access against the fixture's real stores, reached through
// counting DAOs that can also fail a chosen call. Each test stores its users, groups and chassis
// first, then resets the counts or arms a failure, and only then makes the call under test, so
// that the setup does not blur what is measured. Validation findings are compared as an ordered
// list of detail texts. A result that failed yields an empty list here, so callers assert that it
// is ok before they compare.
std::vector<std::string> Details(const usergrpcserver::ValidationResult& result) {
  std::vector<std::string> details;
  if (result.ok()) {
    for (const jsonapi::ErrorObject& e : *result) {
      EXPECT_EQ(e.status, "400");
      EXPECT_EQ(e.title, "Validation Error");
      details.push_back(e.detail);
    }
  }
  return details;
}

class ValidateChassisTest : public ::testing::Test {
 protected:
  ValidateChassisTest() {
    owner_ = f_.NewUser("owner").id;
    model::ChassisType rack;
    rack.type = "Rack";
    EXPECT_TRUE(f_.stores().chassis_types_dao->Create(rack).ok());
    // The id is never set here, so it can be read only after Create.
    rack_type_ = rack.id;
  }
  // A chassis that gives no findings: no owner, no references and no thermal direction. Every
  // finding in a test thus comes from that test's own change.
  model::Chassis Valid() {
    model::Chassis chassis;
    chassis.name = "rack";
    chassis.type = "Rack";
    return chassis;
  }

  testing::UserServiceFixture f_;
  std::string owner_;
  std::string rack_type_;
};

TEST_F(ValidateChassisTest, FindingsInOrder) {
  const model::Chassis existing = PutChassis(f_, {.name = "existing", .owner_user = owner_});
  const std::string group = f_.NewGroup(owner_);
  const std::string team = f_.NewTeam(owner_);
  const std::string kThermal =
      "A valid thermal direction is required; use one of: [BackToFront, FrontToBack, Sealed, "
      "TopExhausted]";
  // One change to a fresh Valid() chassis and the details it must give, in order. thermal_after is
  // the direction left in the chassis afterwards, because validation may rewrite its argument; the
  // empty default suits cases that set none.
  struct Case {
    std::string name;
    std::function<void(model::Chassis&)> change;
    std::vector<std::string> want;
    std::string thermal_after = "";
  };
  const std::vector<Case> cases = {
      {"valid", [](model::Chassis&) {}, {}},
      {"no name and no type",
       [](model::Chassis& c) {
         c.name.clear();
         c.type.clear();
       },
       {"A name is required",
        "A valid chassis type is required; use one of: [Blade, Card, Cartridge, Component, "
        "Drawer, Enclosure, Expansion, IPBasedDrive, Module, Other, Pod, Rack, RackGroup, "
        "RackMount, Row, Shelf, Sidecar, Sled, StandAlone, StorageEnclosure, Zone]"}},
      {"type must match the referenced chassis type",
       [this](model::Chassis& c) {
         // "Shelf" is an accepted type by itself, so the one finding comes from the mismatch with
         // the referenced "Rack".
         c.type = "Shelf";
         c.chassis_type_id = rack_type_;
       },
       {"A chassis type, when referenced, must match the current chassis type"}},
      {"stored thermal direction",
       [](model::Chassis& c) { c.thermal_direction = "TopExhausted"; },
       {},
       "TopExhausted"},
      {"Redfish thermal direction is rewritten",
       [](model::Chassis& c) { c.thermal_direction = "TopExhaust"; },
       {},
       "TopExhausted"},
      {"unknown thermal direction",
       [](model::Chassis& c) { c.thermal_direction = "Diagonal"; },
       {kThermal},
       "Diagonal"},
      {"itself among its children",
       [](model::Chassis& c) {
         // Valid() sets no id, so the case gives one for the child list to repeat.
         c.id = "self-id";
         c.child_chassis_ids = {"self-id"};
       },
       {"A chassis may not contain itself"}},
      {"unknown parent",
       [](model::Chassis& c) { c.parent_chassis_id = "no-such-parent"; },
       {"A parent chassis, when referenced, must be valid",
        "A parent chassis, when referenced, must be valid"}},
      {"group and team owners",
       [&](model::Chassis& c) {
         // The same text is expected twice, and a single finding would fail the match.
         c.owner_group_id = group;
         c.owner_team_id = team;
       },
       {"A chassis may not contain both a group owner and team owner",
        "A chassis may not contain both a group owner and team owner"}},
      {"group and user owners",
       [&](model::Chassis& c) {
         // Unlike the group and team case, the two texts differ: the first names the group owner
         // first, the second the user owner.
         c.owner_group_id = group;
         c.owner_user_id = owner_;
       },
       {"A chassis may not contain both a group owner and user owner",
        "A chassis may not contain both a user owner and group owner"}},
      {"known references",
       [&](model::Chassis& c) {
         c.child_chassis_ids = {existing.id};
         c.parent_chassis_id = existing.id;
         c.owner_group_id = group;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Chassis chassis = Valid();
    c.change(chassis);
    // Drops the lookups of the setup and of earlier cases, so that the counts below belong to this
    // validation alone.
    f_.counting().ResetCounts();
    const usergrpcserver::ValidationResult result = f_.service().ValidateChassis(chassis);
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_THAT(Details(result), ElementsAreArray(c.want));
    // "TopExhaust" must come back as "TopExhausted", while the rejected "Diagonal" stays as it
    // was.
    EXPECT_EQ(chassis.thermal_direction, c.thermal_after);
    if (c.name == "itself among its children") {
      // The chassis's own id is recognised without looking the child up.
      EXPECT_EQ(f_.counting().chasses->Count("FindByID"), 0);
    }
    if (c.name == "group and team owners") {
      // Two owners conflict whatever they refer to, so neither is looked up.
      EXPECT_EQ(f_.counting().groups->Total() + f_.counting().teams->Total(), 0);
    }
  }
}

TEST_F(ValidateChassisTest, AStoreFailureEndsTheValidationWithoutAList) {
  const model::Chassis a = PutChassis(f_, {.name = "a", .owner_user = owner_});
  const model::Chassis b = PutChassis(f_, {.name = "b", .owner_user = owner_});
  model::Chassis chassis = Valid();
  // A missing name is a finding of its own; the store failure must still replace the whole list
  // with an error status.
  chassis.name.clear();
  chassis.child_chassis_ids = {a.id, b.id};
  // With two children the first lookup succeeds and the second fails, so the failure comes midway
  // through the children.
  f_.counting().chasses->FailCall("FindByID", 2);
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  const usergrpcserver::ValidationResult result = f_.service().ValidateChassis(chassis);
  EXPECT_EQ(result.status().code(), absl::StatusCode::kUnavailable);
  EXPECT_TRUE(log->Contains("msg=\"Failed validating child chassis\""));
}

class ChassisAccessTest : public ::testing::Test {
 protected:
  testing::UserServiceFixture f_;
};

TEST_F(ChassisAccessTest, OwnersWriteMembersRead) {
  const std::string owner = f_.NewUser("owner").id;
  const std::string member = f_.NewUser("member").id;
  const std::string stranger = f_.NewUser("stranger").id;
  const std::string group = f_.NewGroup(owner, {member});
  const model::Chassis by_user = PutChassis(f_, {.name = "u", .owner_user = owner});
  const model::Chassis by_group = PutChassis(f_, {.name = "g", .owner_group = group});

  // The access functions get the counting DAOs, so that their store calls show in Total().
  dao::GroupsDAO& groups = *f_.counting().groups;
  dao::TeamsDAO& teams = *f_.counting().teams;
  dao::UsersDAO& users = *f_.counting().users;
  struct Case {
    std::string name;
    std::string user;
    const model::Chassis* chassis;
    bool writes;
    bool reads;
  };
  const Case cases[] = {
      {"owner user", owner, &by_user, true, true},
      {"owner of the owning group", owner, &by_group, true, true},
      {"member of the owning group", member, &by_group, false, true},
      {"stranger", stranger, &by_group, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f_.counting().ResetCounts();
    EXPECT_EQ(*usergrpcserver::canWriteChassis(groups, teams, c.user, *c.chassis), c.writes);
    if (c.name == "owner user") {
      // The owner's id in the chassis settles write access without a store call. This is checked
      // before canReadChassis, whose lookups would count too.
      EXPECT_EQ(f_.counting().Total(), 0);
    }
    EXPECT_EQ(*usergrpcserver::canReadChassis(groups, teams, users, c.user, *c.chassis), c.reads);
  }
}

TEST_F(ChassisAccessTest, AVanishedOwningTeamIsNotFoundOnFind) {
  const testing::UserServiceFixture::NewUserResult owner = f_.NewUser("owner");
  const testing::UserServiceFixture::NewUserResult other = f_.NewUser("other");
  const std::string team = f_.NewTeam(owner.id);
  const model::Chassis chassis = PutChassis(f_, {.name = "t", .owner_team = team});
  // The store's references keep a team from vanishing; its lookup answers as a vanished one.
  f_.counting().teams->FailCall("FindByID", 1, dao::ErrNotFound());

  user::v1::FindChassisRequest request;
  request.set_id(chassis.id);
  // The caller is neither the team's owner nor a member, and the chassis has no other owner, so
  // access hangs on the team's lookup.
  grpc::CallContext ctx = f_.CallAs(other.id);
  const absl::StatusOr<user::v1::FindChassisResponse> got = f_.service().FindChassis(ctx, request);
  // The lookup's error reaches the caller as an internal error that keeps the text "not found",
  // not as the status code kNotFound.
  EXPECT_EQ(got.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(got.status().message(), "not found");
}

}  // namespace
}  // namespace vornal::usergrpcservertest
