// Cluster-blade nodes joined to their blade chassis, in process over the real stores and Redis.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "cmd/api/agentgrpcserver/testing/service_fixture.h"
#include "cmd/api/storage/dao/chassis_filter.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/bitscope/bitscope.h"
#include "nlohmann/json.hpp"
#include "pkg/util/uuid.h"
#include "tests/agent_simulator/simulated_agent.h"
#include "tests/fixtures/servers.h"

namespace vornal::agentgrpcserver {
namespace {

using testing::ServiceFixture;
using vornal::testing::agentsim::BladeNodeReport;

constexpr char kBladeTypeID[] = "c0lrpqun8s3m99789sgg";

class BladeTest : public ::testing::Test {
 protected:
  explicit BladeTest(BladeLockTimings timings = {}) : f_(30, timings) {
    alice_ = f_.NewUser("alice");
    bob_ = f_.NewUser("bob");
    tag_ = vornal::testing::UniqueDatabaseName();
  }

  void SeedBladeType() {
    model::ChassisType type;
    type.id = kBladeTypeID;
    type.manufacturer = "BitScope";
    type.model = "Cluster Blade";
    type.type = "Blade";
    const absl::Status created = mongo::NewChassisTypesDAO(*f_.db)->Create(type);
    ASSERT_TRUE(created.ok()) << created;
  }

  // Node identifiers unique to this test, so that lock keys of parallel tests never meet.
  std::vector<std::string> Nodes(const std::vector<std::string>& names) {
    std::vector<std::string> nodes;
    for (const std::string& name : names) nodes.push_back(name + "-" + tag_);
    return nodes;
  }

  static std::string Blade(const std::vector<std::string>& uuids, const std::string& stations) {
    return absl::StrCat(R"({"uuids": )", nlohmann::json(uuids).dump(), R"(, "stations": )",
                        stations, "}");
  }

  model::Device NewNode(const std::string& creator) {
    return f_.NewDevice(creator, {}, "node-" + vornal::testing::UniqueDatabaseName());
  }

  absl::Status Report(const model::Device& node, const std::string& blade_json) {
    const redfish::v1::ComputerSystem report = BladeNodeReport(blade_json);
    return f_.service->handleLatestRedfishComputerSystem(node.agent_id, &report);
  }

  std::vector<model::Chassis> ChassisListing(const std::vector<std::string>& uuids) {
    dao::ChassisFilter filter;
    filter.fields[absl::StrCat("oem.", bitscope::kBladeVendorStoredOemKey, ".uuids")] = uuids;
    absl::StatusOr<std::vector<model::Chassis>> found =
        f_.chasses->FindAllWhere(filter, dao::Projection());
    EXPECT_TRUE(found.ok()) << found.status();
    return found.ok() ? *found : std::vector<model::Chassis>();
  }

  bool LockKeyExists(const std::vector<std::string>& uuids) {
    absl::StatusOr<std::optional<std::string>> held =
        f_.redis->Get(absl::StrCat("lock:bitscope:blade:", absl::StrJoin(uuids, ":")));
    EXPECT_TRUE(held.ok()) << held.status();
    return held.ok() && held->has_value();
  }

  ServiceFixture f_;
  std::string alice_, bob_, tag_;
};

TEST_F(BladeTest, FirstNodeCreatesTheChassisAndOthersJoinIt) {
  SeedBladeType();
  const std::vector<std::string> uuids = Nodes({"n1", "n2", "n3"});
  const model::Device first = NewNode(alice_);
  ASSERT_TRUE(Report(first, Blade(uuids, "[3, 4, 5]")).ok());

  const std::vector<model::Chassis> made = ChassisListing(uuids);
  ASSERT_EQ(made.size(), 1u);
  const model::Chassis& chassis = made[0];
  const std::string uuid = util::UUIDv5URL(absl::StrJoin(uuids, ":"));
  EXPECT_EQ(chassis.uuid, uuid);
  EXPECT_EQ(chassis.name, "BitScope Cluster Blade " + uuid.substr(31) + " stations 3..5");
  EXPECT_EQ(chassis.type, "Blade");
  EXPECT_EQ(chassis.chassis_type_id, kBladeTypeID);
  EXPECT_EQ(chassis.manufacturer, "BitScope");
  EXPECT_EQ(chassis.model, "Cluster Blade");
  EXPECT_EQ(chassis.part_number, "CB04B");
  EXPECT_EQ(chassis.created_by_user_id, alice_);
  EXPECT_EQ(chassis.owner_user_id, alice_);
  EXPECT_EQ(chassis.oem.at(bitscope::kBladeVendorOemKey),
            nlohmann::json({{"stations", {3, 4, 5}}, {"uuids", uuids}}));
  EXPECT_EQ(f_.Stored(first.id).chassis_id, chassis.id);
  EXPECT_FALSE(LockKeyExists(uuids));

  const model::Device second = NewNode(alice_);
  ASSERT_TRUE(Report(second, Blade(uuids, "[3, 4, 5]")).ok());
  EXPECT_EQ(f_.Stored(second.id).chassis_id, chassis.id);
  EXPECT_EQ(ChassisListing(uuids).size(), 1u);
  const absl::StatusOr<model::Chassis> listed = f_.chasses->FindByID(chassis.id);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(listed->device_ids, ::testing::UnorderedElementsAre(first.id, second.id));
  EXPECT_FALSE(LockKeyExists(uuids));

  // The same nodes in another order name another blade.
  const std::vector<std::string> reversed(uuids.rbegin(), uuids.rend());
  const model::Device third = NewNode(alice_);
  ASSERT_TRUE(Report(third, Blade(reversed, "[2.9, 4]")).ok());
  const std::vector<model::Chassis> other = ChassisListing(reversed);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(other[0].id, chassis.id);
  EXPECT_THAT(other[0].name, ::testing::EndsWith(" stations 2..4"));
  EXPECT_EQ(other[0].oem.at(bitscope::kBladeVendorOemKey).at("stations"), nlohmann::json({2, 4}));
}

TEST_F(BladeTest, UnusableBladeSectionsJoinNothing) {
  SeedBladeType();
  // A chassis whose stored node list is empty, which an empty reported list must not match.
  model::Chassis empty_list;
  empty_list.name = "empty list";
  empty_list.created_by_user_id = alice_;
  empty_list.oem[bitscope::kBladeVendorOemKey] = nlohmann::json{{"uuids", nlohmann::json::array()}};
  ASSERT_TRUE(f_.chasses->Create(empty_list).ok());
  // Were the empty list locked, the report would wait for this key until the give-up time.
  ASSERT_TRUE(f_.redis->Set("lock:bitscope:blade:", "foreign", absl::Seconds(20)).ok());

  const std::vector<std::string> uuids = Nodes({"u1", "u2"});
  struct Case {
    std::string name;
    std::string blade;
  };
  const std::vector<Case> cases = {
      {"no stations", absl::StrCat(R"({"uuids": )", nlohmann::json(uuids).dump(), "}")},
      {"uuids that are numbers", R"({"uuids": [1, 2], "stations": [1, 2]})"},
      {"stations that are texts", Blade(uuids, R"(["1", "2"])")},
      {"empty uuids", Blade({}, "[1, 2]")},
      {"empty stations and no chassis yet", Blade(uuids, "[]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Device node = NewNode(alice_);
    const absl::Time start = absl::Now();
    ASSERT_TRUE(Report(node, c.blade).ok());
    EXPECT_LT(absl::Now() - start, absl::Seconds(5));
    EXPECT_TRUE(f_.Stored(node.id).chassis_id.empty());
    EXPECT_EQ(f_.Stored(node.id).manufacturer, "BitScope");
  }
  EXPECT_TRUE(ChassisListing(uuids).empty());
  const absl::StatusOr<model::Chassis> untouched = f_.chasses->FindByID(empty_list.id);
  ASSERT_TRUE(untouched.ok());
  EXPECT_TRUE(untouched->device_ids.empty());
  EXPECT_EQ(f_.redis->Get("lock:bitscope:blade:").value(), "foreign");
  ASSERT_TRUE(f_.redis->Del("lock:bitscope:blade:").ok());

  // Without stations an existing chassis is still joined.
  const model::Device first = NewNode(alice_);
  ASSERT_TRUE(Report(first, Blade(uuids, "[1, 2]")).ok());
  const model::Device later = NewNode(alice_);
  ASSERT_TRUE(Report(later, Blade(uuids, "[]")).ok());
  EXPECT_EQ(f_.Stored(later.id).chassis_id, f_.Stored(first.id).chassis_id);
  EXPECT_FALSE(f_.Stored(later.id).chassis_id.empty());
}

TEST_F(BladeTest, MissingChassisTypeLeavesTheNodeUnassigned) {
  const std::vector<std::string> uuids = Nodes({"t1"});
  const model::Device node = NewNode(alice_);
  ASSERT_TRUE(Report(node, Blade(uuids, "[1]")).ok());
  EXPECT_TRUE(f_.Stored(node.id).chassis_id.empty());
  EXPECT_TRUE(ChassisListing(uuids).empty());
  EXPECT_FALSE(LockKeyExists(uuids));
}

TEST_F(BladeTest, AnotherTenantsChassisIsNeverJoined) {
  SeedBladeType();
  const std::vector<std::string> uuids = Nodes({"v1", "v2"});
  const model::Device victim = NewNode(bob_);
  ASSERT_TRUE(Report(victim, Blade(uuids, "[1, 2]")).ok());
  const std::string bobs = f_.Stored(victim.id).chassis_id;
  ASSERT_FALSE(bobs.empty());

  const model::Device intruder = NewNode(alice_);
  ASSERT_TRUE(Report(intruder, Blade(uuids, "[1, 2]")).ok());
  const std::string alices = f_.Stored(intruder.id).chassis_id;
  EXPECT_FALSE(alices.empty());
  EXPECT_NE(alices, bobs);
  EXPECT_EQ(f_.chasses->FindByID(alices)->owner_user_id, alice_);
  const absl::StatusOr<model::Chassis> untouched = f_.chasses->FindByID(bobs);
  ASSERT_TRUE(untouched.ok());
  EXPECT_THAT(untouched->device_ids, ::testing::ElementsAre(victim.id));
  EXPECT_EQ(untouched->owner_user_id, bob_);
}

TEST_F(BladeTest, NodeInBladeChassisRefreshesItAndOtherTypesStay) {
  const std::vector<std::string> uuids = Nodes({"r1", "r2"});
  struct Case {
    std::string name;
    std::string type;
    bool refreshed;
  };
  const std::vector<Case> cases = {{"blade", "Blade", true}, {"rack", "Rack", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Chassis chassis;
    chassis.name = c.name;
    chassis.type = c.type;
    chassis.uuid = "kept";
    chassis.created_by_user_id = alice_;
    ASSERT_TRUE(f_.chasses->Create(chassis).ok());
    model::Device node = NewNode(alice_);
    node.chassis_id = chassis.id;
    ASSERT_TRUE(f_.cached_devices->Update(node).ok());

    ASSERT_TRUE(Report(node, Blade(uuids, R"([1.5, 2], "extra": true)")).ok());
    const absl::StatusOr<model::Chassis> after = f_.chasses->FindByID(chassis.id);
    ASSERT_TRUE(after.ok());
    if (c.refreshed) {
      EXPECT_EQ(after->uuid, util::UUIDv5URL(absl::StrJoin(uuids, ":")));
      EXPECT_EQ(after->oem.at(bitscope::kBladeVendorOemKey),
                nlohmann::json({{"uuids", uuids}, {"stations", {1.5, 2}}, {"extra", true}}));
    } else {
      EXPECT_EQ(after->uuid, "kept");
      EXPECT_TRUE(after->oem.empty());
    }
    EXPECT_EQ(f_.Stored(node.id).chassis_id, chassis.id);
  }

  // A refresh with an empty node list copies the section and keeps the chassis uuid.
  model::Chassis blade;
  blade.name = "blade";
  blade.type = "Blade";
  blade.uuid = "kept";
  blade.created_by_user_id = alice_;
  ASSERT_TRUE(f_.chasses->Create(blade).ok());
  model::Device node = NewNode(alice_);
  node.chassis_id = blade.id;
  ASSERT_TRUE(f_.cached_devices->Update(node).ok());
  ASSERT_TRUE(Report(node, Blade({}, "[1]")).ok());
  const absl::StatusOr<model::Chassis> after = f_.chasses->FindByID(blade.id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->uuid, "kept");
  EXPECT_EQ(after->oem.at(bitscope::kBladeVendorOemKey).at("uuids"), nlohmann::json::array());
}

class ShortBladeLockTest : public BladeTest {
 protected:
  ShortBladeLockTest()
      : BladeTest({.lifetime = absl::Seconds(2),
                   .retry = absl::Milliseconds(100),
                   .give_up = absl::Milliseconds(600)}) {}
};

TEST_F(ShortBladeLockTest, ForeignHolderOutlastingTheGiveUpTime) {
  SeedBladeType();
  const std::vector<std::string> uuids = Nodes({"l1", "l2"});
  const std::string key = absl::StrCat("lock:bitscope:blade:", absl::StrJoin(uuids, ":"));
  ASSERT_TRUE(f_.redis->Set(key, "foreign-token", absl::Seconds(20)).ok());
  const model::Device node = NewNode(alice_);
  const absl::Time start = absl::Now();
  ASSERT_TRUE(Report(node, Blade(uuids, "[1, 2]")).ok());
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(600));
  EXPECT_TRUE(f_.Stored(node.id).chassis_id.empty());
  EXPECT_TRUE(ChassisListing(uuids).empty());
  EXPECT_EQ(f_.redis->Get(key).value(), "foreign-token");
  ASSERT_TRUE(f_.redis->Del(key).ok());

  // Once it is gone the next report creates the chassis.
  ASSERT_TRUE(Report(node, Blade(uuids, "[1, 2]")).ok());
  EXPECT_FALSE(f_.Stored(node.id).chassis_id.empty());
  EXPECT_FALSE(LockKeyExists(uuids));
}

}  // namespace
}  // namespace vornal::agentgrpcserver
