/*
 * Checks the lookup of chassis, facility and owners against records written straight into the
 * fixture's stores. The constructor puts the groups, teams and the one facility, the tests add
 * chassis as they need them, and PutDevice stores a device whose fresh agent identifier Locate
 * then resolves. One table covers the merging of owners and the ways the walk up the parents can
 * end. The other tests cover a long chain, a chassis that is its own parent and an agent no device
 * carries.
 */
#include "internal/agentlocator/agent_locator.h"

#include <memory>
#include <string>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/bson.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/agentreconfig/stores_test_fixture.h"
#include "pkg/log/captured_log.h"

namespace vornal::agentlocator {
namespace {

using mongo::Document;

class AgentLocatorTest : public agentreconfig::testing::GatewayStoresTest {
 protected:
  AgentLocatorTest() {
    Put("groups", "G", Document{{"name", "group G"}});
    Put("groups", "G2", Document{{"name", "group G2"}});
    Put("teams", "T", Document{{"name", "team T"}});
    Put("teams", "T2", Document{{"name", "team T2"}});
    Put("facilities", "F", Document{{"name", "hall F"}});
  }

  // A device document of a fresh agent, with `fields` as given (no owner taken from a
  // chassis, as the store's own writes would do). Answers the agent identifier.
  std::string PutDevice(const Document& fields) {
    const std::string agent = NewAgentID();
    Document document{{"agent", agent}, {"name", "node"}};
    for (const auto& [key, value] : fields.view()) document.Append(key, value);
    // The record identifier is built from the fresh agent identifier, so the devices of successive
    // cases do not collide.
    Put("devices", "dev-" + agent, document);
    return agent;
  }

  absl::StatusOr<AgentLocation> Locate(const std::string& agent) {
    return locator_->LocateAgent(agent);
  }

  // The base class has set up the stores by the time this initialiser runs. The locator keeps
  // references and reads on each call, so records put later are seen.
  std::unique_ptr<AgentLocator> locator_ =
      NewAgentLocator(*chasses_, *devices_, *facilities_, *groups_, *teams_);
};

// Identifiers of the optional records of a location ("" for an absent one).
template <typename R>
std::string IdOf(const std::optional<R>& record) {
  return record.has_value() ? record->id : "";
}

TEST_F(AgentLocatorTest, OwnersAndFacilityComeFromTheDeviceItsChassisAndTheirAncestors) {
  // Chassis: "rack" has the facility; "shelf" in it has group G2 and team T2; "blade" in the
  // shelf has group G only.
  Put("chasses", "rack", Document{{"name", "rack"}, {"facility", "F"}, {"parent", "nowhere"}});
  Put("chasses", "shelf",
      Document{{"name", "shelf"}, {"parent", "rack"}, {"ownerGroup", "G2"}, {"ownerTeam", "T2"}});
  // From here the walk takes three rounds, blade, shelf and rack, and finds F in the last. The G2
  // and T2 of the shelf must not appear in the result.
  Put("chasses", "blade", Document{{"name", "blade"}, {"parent", "shelf"}, {"ownerGroup", "G"}});
  Put("chasses", "loopA", Document{{"name", "a"}, {"parent", "loopB"}});
  Put("chasses", "loopB", Document{{"name", "b"}, {"parent", "loopA"}});
  Put("chasses", "orphan", Document{{"name", "o"}, {"parent", "nowhere"}, {"ownerTeam", "T"}});
  // All three references name nothing, which must give absent fields and an OK status, not an
  // error.
  Put("chasses", "dangling",
      Document{{"name", "d"}, {"facility", "gone"}, {"ownerGroup", "gone"}, {"ownerTeam", "gone"}});

  struct Case {
    const char* name;
    Document device;
    std::string chassis, facility, group, team;
  };
  // The rack's parent names nothing either, but its own facility ends the walk before that parent
  // is read.
  const Case cases[] = {
      {"no chassis", Document{{"ownerGroup", "G"}, {"ownerTeam", "T"}}, "", "", "G", "T"},
      {"chassis naming nothing", Document{{"chassis", "nothing"}, {"ownerGroup", "G"}}, "", "", "G",
       ""},
      {"team of the device, group of the chassis",
       Document{{"chassis", "blade"}, {"ownerGroup", "G2"}, {"ownerTeam", "T"}}, "blade", "F", "G",
       "T"},
      {"own facility, parent naming nothing", Document{{"chassis", "rack"}}, "rack", "F", "", ""},
      {"the parent's facility, not the parent's owners", Document{{"chassis", "blade"}}, "blade",
       "F", "G", ""},
      {"a loop without facility ends the walk", Document{{"chassis", "loopA"}}, "loopA", "", "",
       ""},
      {"a missing parent ends the walk", Document{{"chassis", "orphan"}}, "orphan", "", "", "T"},
      {"owners and facility naming nothing are absent",
       Document{{"chassis", "dangling"}, {"ownerGroup", "gone"}, {"ownerTeam", "gone"}}, "dangling",
       "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string agent = PutDevice(c.device);
    const absl::StatusOr<AgentLocation> location = Locate(agent);
    ASSERT_TRUE(location.ok()) << location.status();
    ASSERT_TRUE(location->device.has_value());
    EXPECT_EQ(location->device->agent_id, agent);
    EXPECT_EQ(IdOf(location->chassis), c.chassis);
    EXPECT_EQ(IdOf(location->facility), c.facility);
    EXPECT_EQ(IdOf(location->group), c.group);
    EXPECT_EQ(IdOf(location->team), c.team);
  }
  // The records themselves, not only their identifiers.
  const absl::StatusOr<AgentLocation> location = Locate(PutDevice(Document{{"chassis", "blade"}}));
  // Dereferencing a failed StatusOr aborts the process, so the test has to stop here on a failure.
  ASSERT_TRUE(location.ok());
  EXPECT_EQ(location->facility->name, "hall F");
  EXPECT_EQ(location->group->name, "group G");
  EXPECT_EQ(location->chassis->name, "blade");
}

TEST_F(AgentLocatorTest, LocateChassisWalksOnlyWhileNoFacilityIsFound) {
  Put("chasses", "top", Document{{"name", "top"}, {"facility", "F"}});
  // A long chain: the walk is iterative and reads each level once.
  std::string parent = "top";
  // The parent of level0 is top and that of bottom is level39, so F is reached after 41 parent
  // reads. Each level carries G2, which would show up in the result if an ancestor's owner leaked
  // into it.
  for (int level = 0; level < 40; ++level) {
    const std::string id = "level" + std::to_string(level);
    Put("chasses", id, Document{{"name", id}, {"parent", parent}, {"ownerGroup", "G2"}});
    parent = id;
  }
  // This chassis is never stored: LocateChassis works from the record it is given and reads only
  // the parents.
  model::Chassis bottom;
  bottom.id = "bottom";
  bottom.parent_chassis_id = parent;
  bottom.owner_team_id = "T";
  const absl::StatusOr<ChassisLocation> located = locator_->LocateChassis(bottom);
  ASSERT_TRUE(located.ok()) << located.status();
  EXPECT_EQ(IdOf(located->facility), "F");
  EXPECT_EQ(IdOf(located->group), "");
  EXPECT_EQ(IdOf(located->team), "T");

  // A self loop that was stored anyway ends like any other loop.
  model::Chassis self;
  // The identifier is marked visited in the first round, before the parent is looked at, so the
  // walk stops without reading the stored copy.
  self.id = "self";
  self.parent_chassis_id = "self";
  Put("chasses", "self", Document{{"name", "self"}, {"parent", "self"}});
  const absl::StatusOr<ChassisLocation> looped = locator_->LocateChassis(self);
  ASSERT_TRUE(looped.ok()) << looped.status();
  EXPECT_FALSE(looped->facility.has_value());
}

TEST_F(AgentLocatorTest, AnUnknownAgentIsTheStoresNotFoundAndLogged) {
  log::CapturedLog captured;
  // This fresh identifier was given to no device, so the lookup by agent is the step that fails.
  const absl::StatusOr<AgentLocation> location = Locate(NewAgentID());
  EXPECT_TRUE(dao::IsErrNotFound(location.status())) << location.status();
  EXPECT_TRUE(captured.Contains("level=error msg=\"Failed looking up device\"")) << [&] {
    std::string all;
    for (const std::string& line : captured.Lines()) all += line;
    return all;
  }();
  // The locator logs through the plain log functions, which add no component field of their own.
  EXPECT_FALSE(captured.Contains("component="));
}

}  // namespace
}  // namespace vornal::agentlocator
