// The Redfish views of chassis and systems and the Redfish writes (asset tags, indicator LED),
// against the real stores and the real reconfigurer.

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/redfish_computer_systems_dao.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/redfish_computer_system.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/redis/client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using RedfishChassis = user::v1::RedfishFindChassesResponse::Chassis;
using RedfishSystem = user::v1::RedfishFindSystemsResponse::ComputerSystem;

// Shared setup for the Redfish tests. Records go straight into the stores through the Put helpers,
// and requests go through the service as a chosen user. The counting stores let a test see what
// the service asked of a store, make a call fail, or change an answer on its way back. Bob exists
// to own or share records that alice may not read, or that he himself may not write.
class RedfishTest : public ::testing::Test {
 protected:
  // The users are created through f_, so f_ has to be constructed first. Members are initialised
  // in declaration order, whatever order this list has.
  RedfishTest() : alice_(f_.NewUser("alice")), bob_(f_.NewUser("bob")) {}

  // Hands back the raw result with nothing expected of it, so the same helper serves the tests
  // that want a refusal. The access check applies to `caller`, not to a fixed user.
  absl::StatusOr<user::v1::RedfishFindChassesResponse> Chasses(
      const user::v1::RedfishFindChassesRequest& request, const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().RedfishFindChasses(ctx, request);
  }
  absl::StatusOr<user::v1::RedfishFindSystemsResponse> Systems(
      const user::v1::RedfishFindSystemsRequest& request, const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().RedfishFindSystems(ctx, request);
  }
  // The one chassis with that identifier, as alice sees it.
  RedfishChassis ChassisById(const std::string& id) {
    user::v1::RedfishFindChassesRequest request;
    request.set_filter_type_id(id);
    absl::StatusOr<user::v1::RedfishFindChassesResponse> found = Chasses(request, alice_.id);
    EXPECT_TRUE(found.ok()) << found.status();
    // A function that returns a value cannot use the ASSERT macros, so a wrong answer is recorded
    // as a failure and an empty message is returned. The caller's later checks then fail as well,
    // but the process does not stop on a bad access.
    if (!found.ok() || found->chasses_size() != 1) {
      ADD_FAILURE() << "expected one chassis";
      return RedfishChassis();
    }
    return found->chasses(0);
  }
  // A system is the Redfish view of a device, so `id` is a device id. Only alice's view is
  // available here; a test that needs bob's calls Systems directly.
  RedfishSystem SystemById(const std::string& id) {
    user::v1::RedfishFindSystemsRequest request;
    request.set_filter_type_id(id);
    absl::StatusOr<user::v1::RedfishFindSystemsResponse> found = Systems(request, alice_.id);
    EXPECT_TRUE(found.ok()) << found.status();
    if (!found.ok() || found->computer_systems_size() != 1) {
      ADD_FAILURE() << "expected one system";
      return RedfishSystem();
    }
    return found->computer_systems(0);
  }
  // The edit runs after the defaults, so it can replace the name or the owner. To make a chassis
  // owned by a group it must also clear owner_user_id, otherwise alice remains an owner.
  model::Chassis PutChassisWith(const std::function<void(model::Chassis&)>& edit) {
    model::Chassis chassis;
    chassis.name = "c";
    chassis.owner_user_id = alice_.id;
    chassis.created_by_user_id = alice_.id;
    edit(chassis);
    const absl::Status status = f_.stores().chasses_dao->Create(chassis);
    EXPECT_TRUE(status.ok()) << status;
    return chassis;
  }
  // An empty `owner` gives a device without an owning user; the edit then names a group or a team
  // instead.
  model::Device PutDevice(const std::string& name, const std::string& owner,
                          const std::function<void(model::Device&)>& edit = {}) {
    model::Device device;
    device.name = name;
    device.owner_user_id = owner;
    device.created_by_user_id = owner;
    device.updated_by_user_id = owner;
    // The default argument is an empty std::function, and calling one of those throws
    // std::bad_function_call.
    if (edit) edit(device);
    const absl::Status status = f_.stores().devices_dao->Create(device);
    EXPECT_TRUE(status.ok()) << status;
    return device;
  }
  void PutReport(const std::string& device_id,
                 const std::function<void(model::RedfishComputerSystem&)>& edit) {
    model::RedfishComputerSystem report;
    // A report belongs to a device by carrying the same id. That shared id is the only link
    // between the two, so an edit must leave it alone.
    report.id = device_id;
    edit(report);
    const absl::Status status = f_.stores().redfish_computer_systems_dao->Upsert(report);
    EXPECT_TRUE(status.ok()) << status;
  }

  // Must stay above alice_ and bob_, because their initialisers call into it.
  testing::UserServiceFixture f_;
  testing::UserServiceFixture::NewUserResult alice_;
  testing::UserServiceFixture::NewUserResult bob_;
};

// Each row stores one chassis, reads it back by id through the service, and checks the message.
// The rows cover how stored names become enumerations and the difference between a field that is
// unset and one that holds zero or false.
TEST_F(RedfishTest, ChassisRecordsInRedfishTerms) {
  // `edit` shapes the stored record and `check` sees the answered message. An ASSERT inside
  // `check` leaves only that lambda, so the remaining rows still run.
  struct Case {
    std::string name;
    std::function<void(model::Chassis&)> edit;
    std::function<void(const RedfishChassis&)> check;
  };
  const Case cases[] = {
      {"enumerations by stored name",
       [](model::Chassis& c) {
         c.type = "Rack";
         c.environmental_class = "A3";
         c.thermal_direction = "FrontToBack";
       },
       [](const RedfishChassis& m) {
         EXPECT_EQ(m.chassis_type(), redfish::v1::CT_Rack);
         EXPECT_EQ(m.environmental_class(), redfish::v1::EC_A3);
         EXPECT_EQ(m.thermal_direction(), redfish::v1::TD_FrontToBack);
       }},
      {"no type, class or direction",
       [](model::Chassis& c) {
         // All three are emptied together to show that they do not behave alike: an empty type is
         // answered as a blade, while the other two are left out of the message.
         c.type.clear();
         c.environmental_class.clear();
         c.thermal_direction.clear();
       },
       [](const RedfishChassis& m) {
         EXPECT_EQ(m.chassis_type(), redfish::v1::CT_Blade);
         EXPECT_FALSE(m.has_environmental_class());
         EXPECT_FALSE(m.has_thermal_direction());
       }},
      {"top exhausted", [](model::Chassis& c) { c.thermal_direction = "TopExhausted"; },
       [](const RedfishChassis& m) {
         EXPECT_EQ(m.thermal_direction(), redfish::v1::TD_TopExhausted);
       }},
      {"unknown names",
       [](model::Chassis& c) {
         c.type = "Spaceship";
         c.environmental_class = "Z9";
         c.thermal_direction = "Sideways";
       },
       [](const RedfishChassis& m) {
         // An unknown name is not treated like an empty one. The class becomes A1 and the
         // direction BackToFront instead of being absent; only the type gives the same answer,
         // Blade, in both situations.
         EXPECT_EQ(m.chassis_type(), redfish::v1::CT_Blade);
         EXPECT_EQ(m.environmental_class(), redfish::v1::EC_A1);
         EXPECT_EQ(m.thermal_direction(), redfish::v1::TD_BackToFront);
       }},
      {"measures, flags and texts as stored",
       [](model::Chassis& c) {
         c.description = "d";
         c.asset_tag = "tag";
         // 1.5 has an exact binary form, so the plain equality check further down is sound for
         // this float.
         c.depth_mm = 1.5f;
         // A stored zero has to come back as a present zero. Height is never set and must come
         // back absent, which tells apart "measured as 0" and "not known". The false hot_pluggable
         // and the unset replaceable do the same for flags.
         c.width_mm = 0.0f;
         c.hot_pluggable = false;
         c.thermal_managed_by_parent = true;
         c.tainted = true;
         c.serial_number = "sn";
       },
       [](const RedfishChassis& m) {
         EXPECT_EQ(m.name(), "c");
         EXPECT_EQ(m.description(), "d");
         EXPECT_EQ(m.asset_tag(), "tag");
         EXPECT_EQ(m.depth_mm(), 1.5f);
         ASSERT_TRUE(m.has_width_mm());
         EXPECT_EQ(m.width_mm(), 0.0f);
         EXPECT_FALSE(m.has_height_mm());
         ASSERT_TRUE(m.has_hot_pluggable());
         EXPECT_FALSE(m.hot_pluggable());
         EXPECT_TRUE(m.thermal_managed_by_parent());
         EXPECT_FALSE(m.has_replaceable());
         EXPECT_TRUE(m.tainted());
         EXPECT_EQ(m.serial_number(), "sn");
         EXPECT_FALSE(m.has_sku());
       }},
      {"OEM object as compact JSON",
       [](model::Chassis& c) {
         // The keys are given as b, a and the number as 2.0. The expected text has them sorted,
         // without spaces, and with the number written as 2.
         c.oem = model::FreeFormMap{{"b", 2.0}, {"a", "x"}};
       },
       [](const RedfishChassis& m) { EXPECT_EQ(m.oem_json(), R"({"a":"x","b":2})"); }},
      {"no OEM object", [](model::Chassis&) {},
       [](const RedfishChassis& m) { EXPECT_FALSE(m.has_oem_json()); }},
  };
  // The chassis pile up in one store as the loop runs, so each answer is fetched by its own id and
  // not from a full listing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const model::Chassis stored = PutChassisWith(c.edit);
    const RedfishChassis answered = ChassisById(stored.id);
    EXPECT_EQ(answered.id(), stored.id);
    c.check(answered);
  }
}

TEST_F(RedfishTest, AChassisListsItsDevicesInStoredOrder) {
  const model::Device first = PutDevice("first", alice_.id);
  const model::Device second = PutDevice("second", alice_.id);
  const model::Chassis chassis = PutChassisWith([&](model::Chassis& c) {
    // The order is the reverse of creation, so an answer sorted by age would fail here.
    c.device_ids = {second.id, first.id};
  });
  EXPECT_THAT(ChassisById(chassis.id).device_ids(), ElementsAre(second.id, first.id));
}

TEST_F(RedfishTest, AnEmptyOemObjectIsBracesAndOneThatCannotBeEncodedFailsTheCall) {
  const model::Chassis chassis = PutChassisWith([](model::Chassis&) {});
  // The stored chassis has no OEM object. The rewrite puts a present but empty one into what the
  // listing returns, which must be answered as braces, whereas a missing object leaves the field
  // out.
  f_.counting().chasses->listings.RewriteAnswers(
      [](model::Chassis& c) { c.oem = model::FreeFormMap::Present(); });
  EXPECT_EQ(ChassisById(chassis.id).oem_json(), "{}");

  f_.counting().chasses->listings.RewriteAnswers([](model::Chassis& c) {
    // JSON has no way to write NaN, so encoding this object must fail.
    c.oem = model::FreeFormMap{{"reading", std::numeric_limits<double>::quiet_NaN()}};
  });
  // Capturing has to start before the call, or the message logged during it would be missed.
  const std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  // No filter is chosen, so this is a plain listing, and one record that cannot be encoded fails
  // all of it instead of being skipped.
  user::v1::RedfishFindChassesRequest request;
  const absl::StatusOr<user::v1::RedfishFindChassesResponse> found = Chasses(request, alice_.id);
  ASSERT_FALSE(found.ok());
  // An encoding error arrives as kUnknown with the encoder's own text. A failing store is reported
  // differently, as kInternal.
  EXPECT_EQ(found.status().code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(found.status().message(), "json: unsupported value: NaN");
  EXPECT_TRUE(log->Contains("msg=\"Failed marshalling OEM json\""))
      << absl::StrJoin(log->Lines(), "\n");
}

// Looks at the query the service hands to the store and not at the records returned. Each row
// builds a request, sends it, and compares the recorded filter and projection with the expected
// ones.
TEST_F(RedfishTest, FilterAndProjectionAsTheStoreIsAsked) {
  using Request = user::v1::RedfishFindChassesRequest;
  struct Case {
    std::string name;
    std::function<void(Request&)> build;
    dao::FieldMap fields;
    dao::Projection projection;
    // These default to nullopt so that a row about fields or projections can stop early, and every
    // row still checks that no unrelated condition slipped in.
    std::optional<std::string> id = std::nullopt, name_filter = std::nullopt,
                               asset_tag = std::nullopt;
  };
  // These three keys accompany any projection the caller sends, even one whose only entry is
  // false: that entry is dropped, yet the store is still asked for the owners alone. Without a
  // projection the map stays empty and whole records are read.
  const dao::Projection owners = {{"ownerGroup", 1}, {"ownerTeam", 1}, {"ownerUser", 1}};
  dao::Projection name_and_owners = owners;
  name_and_owners["name"] = 1;
  dao::Projection id_and_owners = owners;
  // The identifier key goes through the same conversion as other keys, so `_id` is expected as
  // `Id`.
  id_and_owners["Id"] = 1;
  // Keys are converted before they are merged, so two spellings can collide: `part` and `Part`
  // both become `part`, and `depth_mm` and `DepthMm` both become `depthMm`. On a collision the
  // text wins over the integer and the float over the boolean. For the "all" choice it matters
  // that it was chosen, not that its value is false. The `{{nil}}` tag is passed on as it stands,
  // for the store to interpret.
  const Case cases[] = {
      {"no choice", [](Request&) {}, {}, {}},
      {"all", [](Request& r) { r.set_filter_type_all(false); }, {}, {}},
      {"by id", [](Request& r) { r.set_filter_type_id("x1"); }, {}, {}, "x1"},
      {"by name", [](Request& r) { r.set_filter_type_name("n"); }, {}, {}, std::nullopt, "n"},
      {"by asset tag",
       [](Request& r) { r.set_filter_type_asset_tag("{{nil}}"); },
       {},
       {},
       std::nullopt,
       std::nullopt,
       "{{nil}}"},
      {"a text under a snake-case key",
       [](Request& r) { (*r.mutable_filter_type_fields()->mutable_strings())["asset_tag"] = "t"; },
       {{"assetTag", std::string("t")}},
       {}},
      {"a text beats an integer on one key",
       [](Request& r) {
         (*r.mutable_filter_type_fields()->mutable_ints())["part"] = 7;
         (*r.mutable_filter_type_fields()->mutable_strings())["Part"] = "seven";
       },
       {{"part", std::string("seven")}},
       {}},
      {"a float beats a boolean, types kept",
       [](Request& r) {
         (*r.mutable_filter_type_fields()->mutable_bools())["depth_mm"] = true;  // "depthMm"
         (*r.mutable_filter_type_fields()->mutable_floats())["DepthMm"] = 2.5f;
         (*r.mutable_filter_type_fields()->mutable_bools())["tainted"] = true;
         (*r.mutable_filter_type_fields()->mutable_ints())["count"] = 3;
       },
       {{"depthMm", 2.5f}, {"tainted", true}, {"count", std::int64_t{3}}},
       {}},
      {"projection of a wanted field",
       [](Request& r) { (*r.mutable_projection())["name"] = true; },
       {},
       name_and_owners},
      {"projection of an unwanted field only",
       [](Request& r) { (*r.mutable_projection())["name"] = false; },
       {},
       owners},
      {"projection of the identifier key",
       [](Request& r) { (*r.mutable_projection())["_id"] = true; },
       {},
       id_and_owners},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    c.build(request);
    ASSERT_TRUE(Chasses(request, alice_.id).ok());
    // Only the latest listing is looked at, so it has to be read before the next request goes out.
    const auto asked = f_.counting().chasses->listings.Last();
    ASSERT_TRUE(asked.has_value());
    // The comparison covers the type of each value as well as its content, so 3 must arrive as a
    // 64-bit integer and 2.5 as a float.
    EXPECT_EQ(asked->filter.fields, c.fields);
    EXPECT_EQ(asked->projection, c.projection);
    EXPECT_EQ(asked->filter.id, c.id);
    EXPECT_EQ(asked->filter.name, c.name_filter);
    EXPECT_EQ(asked->filter.asset_tag, c.asset_tag);
  }

  // The systems listing asks the device store the same way.
  user::v1::RedfishFindSystemsRequest systems;
  (*systems.mutable_filter_type_fields()->mutable_strings())["serial number"] = "s1";
  (*systems.mutable_projection())["last_hostname"] = true;
  ASSERT_TRUE(Systems(systems, alice_.id).ok());
  // Systems are listed from the device store, so the query is recorded there. `serial number`,
  // with a space, becomes `serialNumber`, and `last_hostname` becomes `lastHostname` beside the
  // three owner keys.
  const auto asked = f_.counting().devices->listings.Last();
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->filter.fields, (dao::FieldMap{{"serialNumber", std::string("s1")}}));
  dao::Projection hostname_and_owners = owners;
  hostname_and_owners["lastHostname"] = 1;
  EXPECT_EQ(asked->projection, hostname_and_owners);
}

// Covers a text key, a projection key and an integer key, across both listings, so that no route
// lets an empty field name reach the store.
TEST_F(RedfishTest, AKeyThatConvertsToNothingIsRefusedWithoutAQuery) {
  user::v1::RedfishFindChassesRequest in_filter;
  (*in_filter.mutable_filter_type_fields()->mutable_strings())["__"] = "x";
  user::v1::RedfishFindChassesRequest in_projection;
  (*in_projection.mutable_projection())["$."] = true;
  user::v1::RedfishFindSystemsRequest in_systems;
  (*in_systems.mutable_filter_type_fields()->mutable_ints())["\xC3\xA9"] = 1;
  // Starts the counts from zero, so that the checks at the end speak only of the three calls
  // below.
  f_.counting().ResetCounts();
  const absl::Status statuses[] = {Chasses(in_filter, alice_.id).status(),
                                   Chasses(in_projection, alice_.id).status(),
                                   Systems(in_systems, alice_.id).status()};
  const std::string keys[] = {"__", "$.", "\xC3\xA9"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(statuses[i].code(), absl::StatusCode::kInvalidArgument);
    // The message quotes the key exactly as the caller sent it, not its converted form, which
    // would be empty.
    EXPECT_EQ(statuses[i].message(), "Invalid field name: " + keys[i]);
  }
  EXPECT_EQ(f_.counting().chasses->Count("FindAllWhere"), 0);
  EXPECT_EQ(f_.counting().devices->Count("FindAllWhere"), 0);
}

// Runs the converted filters against stored records, where the earlier test only compared the
// query.
TEST_F(RedfishTest, TheStoreAppliesTheConvertedConditions) {
  const model::Chassis tagged = PutChassisWith([](model::Chassis& c) {
    c.name = "tagged";
    c.type = "Rack";
    c.asset_tag = "tag-1";
  });
  const model::Chassis untagged = PutChassisWith([](model::Chassis& c) { c.name = "untagged"; });
  // Alice remains the creator of this chassis, but ownership decides who reads it, so she must not
  // see it. It has no asset tag either, so the filter below matches it and only the access check
  // can remove it from her answer.
  const model::Chassis bobs = PutChassisWith([this](model::Chassis& c) {
    c.owner_user_id = bob_.id;
    c.name = "bobs";
  });

  user::v1::RedfishFindChassesRequest by_field;
  (*by_field.mutable_filter_type_fields()->mutable_strings())["asset_tag"] = "tag-1";
  EXPECT_THAT(IdsOf(Chasses(by_field, alice_.id)->chasses()), ElementsAre(tagged.id));

  // Readable chassis without an asset tag: bob's is left out for alice.
  user::v1::RedfishFindChassesRequest without_tag;
  // `{{nil}}` stands for "no asset tag" here, not for a tag with that text: the chassis tagged
  // tag-1 is missing from both answers.
  without_tag.set_filter_type_asset_tag("{{nil}}");
  EXPECT_THAT(IdsOf(Chasses(without_tag, alice_.id)->chasses()), ElementsAre(untagged.id));
  EXPECT_THAT(IdsOf(Chasses(without_tag, bob_.id)->chasses()), ElementsAre(bobs.id));

  // Only the identifier (and the owners, for the access check) come back.
  user::v1::RedfishFindChassesRequest ids_only;
  ids_only.set_filter_type_id(tagged.id);
  (*ids_only.mutable_projection())["_id"] = true;
  const absl::StatusOr<user::v1::RedfishFindChassesResponse> found = Chasses(ids_only, alice_.id);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->chasses_size(), 1);
  // MongoDB returns `_id` unless a projection excludes it, so the id is present whatever else was
  // asked for.
  EXPECT_EQ(found->chasses(0).id(), tagged.id);
  EXPECT_FALSE(found->chasses(0).has_name());
  EXPECT_FALSE(found->chasses(0).has_asset_tag());
  // The stored type is Rack, but the projection did not fetch it. The view therefore sees an empty
  // type and answers with its fallback, Blade.
  EXPECT_EQ(found->chasses(0).chassis_type(), redfish::v1::CT_Blade);
}

// Separates two outcomes of the access check: a clear "no" silently drops the record, while a
// check that cannot be completed fails the whole listing.
TEST_F(RedfishTest, UnreadableRecordsAreLeftOutAndOneFailingCheckFailsTheCall) {
  const std::string group = f_.NewGroup(bob_.id);
  const model::Chassis own = PutChassisWith([](model::Chassis&) {});
  PutChassisWith([this](model::Chassis& c) { c.owner_user_id = bob_.id; });
  PutChassisWith([&group](model::Chassis& c) {
    // The helper makes alice the owner, so this has to be cleared, or she could read the chassis
    // in her own right.
    c.owner_user_id.clear();
    c.owner_group_id = group;
  });
  const model::Device own_device = PutDevice("mine", alice_.id);
  PutDevice("bobs", bob_.id);
  PutDevice("group's", "", [&group](model::Device& d) { d.owner_group_id = group; });

  user::v1::RedfishFindChassesRequest chasses;
  user::v1::RedfishFindSystemsRequest systems;
  EXPECT_THAT(IdsOf(Chasses(chasses, alice_.id)->chasses()), ElementsAre(own.id));
  EXPECT_THAT(IdsOf(Systems(systems, alice_.id)->computer_systems()), ElementsAre(own_device.id));

  // The group's records need a group lookup, which fails: nothing is listed.
  f_.counting().groups->FailCall("FindByID", 1);
  // Alice's own chassis would still be readable, yet nothing is returned. A partial list would
  // look complete to the caller, so the error is passed on.
  const absl::StatusOr<user::v1::RedfishFindChassesResponse> failed_chasses =
      Chasses(chasses, alice_.id);
  EXPECT_EQ(failed_chasses.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(failed_chasses.status().message(), "injected store failure");
  // A device listing reads only the devices of owners that can grant the caller access: the
  // group's owner needs the lookup, the stranger does not.
  f_.counting().groups->FailCall("FindByID", 1);
  const absl::StatusOr<user::v1::RedfishFindSystemsResponse> stranger = Systems(systems, alice_.id);
  ASSERT_TRUE(stranger.ok()) << stranger.status();
  EXPECT_THAT(IdsOf(stranger->computer_systems()), ElementsAre(own_device.id));
  // Alice's listing made no group lookup, so the failure armed before it is still waiting and
  // strikes bob's call. Swapping the two calls would break the test.
  EXPECT_EQ(Systems(systems, bob_.id).status().code(), absl::StatusCode::kInternal);
}

// Device and report get different values for the same fields, so each check shows which source was
// used. The device's host name and manufacturer win over the report's, whereas the serial number
// and the OEM data come from the report.
TEST_F(RedfishTest, SystemsAreCompletedFromTheirReports) {
  const model::Device named = PutDevice("named", alice_.id, [](model::Device& d) {
    d.last_hostname = "device-host";
    d.serial_number = "device-serial";
    d.manufacturer = "device-maker";
    d.asset_tag = "asset";
    d.oem = model::FreeFormMap{{"device", "own"}};
  });
  PutReport(named.id, [](model::RedfishComputerSystem& r) {
    r.host_name = "report-host";
    r.serial_number = "report-serial";
    r.manufacturer = "report-maker";
    r.model = "report-model";
    r.bios_version = "1.2";
    r.sku = "sku";
    // 1700000000 seconds is 2023-11-14T22:13:20Z. The added nanoseconds must vanish, since the
    // expected text has whole seconds only.
    r.last_reset_time = util::Time::FromUnix(1700000000, 123456789);
    r.oem = model::FreeFormMap{{"report", "oem"}};
    // One total is known and the other is left empty, which must be answered as absent and not as
    // 0.
    r.memory_summary = model::RedfishMemorySummary{.total_system_memory_gib = 8,
                                                   .total_system_persistent_memory_gib = {}};
    r.processor_summary =
        model::RedfishProcessorSummary{.core_count = 4, .count = 1, .logical_processor_count = 8};
    // The second action allows no values and must still be listed, after the first, in stored
    // order.
    r.actions = {model::RedfishComputerSystemAction{.allowable_values = {"On", "ForceOff"},
                                                    .name = "#ComputerSystem.Reset"},
                 model::RedfishComputerSystemAction{.allowable_values = {}, .name = "#Other"}};
  });
  const RedfishSystem m = SystemById(named.id);
  EXPECT_EQ(m.name(), "named");
  EXPECT_EQ(m.asset_tag(), "asset");
  EXPECT_EQ(m.host_name(), "device-host");
  EXPECT_EQ(m.manufacturer(), "device-maker");
  EXPECT_EQ(m.model(), "report-model");
  EXPECT_EQ(m.serial_number(), "report-serial");
  EXPECT_EQ(m.bios_version(), "1.2");
  EXPECT_EQ(m.sku(), "sku");
  // Neither the device nor the report gives a part number, so the field has to stay out of the
  // message.
  EXPECT_FALSE(m.has_part_number());
  EXPECT_EQ(m.last_reset_time(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(m.oem_json(), R"({"report":"oem"})");
  EXPECT_EQ(m.memory_summary().total_system_memory_gib(), 8u);
  EXPECT_FALSE(m.memory_summary().has_total_system_persistent_memory_gib());
  EXPECT_EQ(m.processor_summary().core_count(), 4u);
  EXPECT_EQ(m.processor_summary().logical_processor_count(), 8u);
  ASSERT_EQ(m.actions_size(), 2);
  EXPECT_EQ(m.actions(0).name(), "#ComputerSystem.Reset");
  EXPECT_THAT(m.actions(0).allowable_values(), ElementsAre("On", "ForceOff"));
  EXPECT_EQ(m.actions(1).name(), "#Other");

  // This device has no host name of its own, so the one from the report fills the gap.
  const model::Device unnamed = PutDevice("unnamed", alice_.id);
  PutReport(unnamed.id, [](model::RedfishComputerSystem& r) { r.host_name = "report-host"; });
  EXPECT_EQ(SystemById(unnamed.id).host_name(), "report-host");

  // Without a report: the device's fields, and none of its own serial number or OEM data.
  const model::Device unreported = PutDevice("unreported", alice_.id, [](model::Device& d) {
    d.serial_number = "device-serial";
    d.oem = model::FreeFormMap{{"device", "own"}};
  });
  // Unlike a host name, a device's own serial number is not used as a fallback: with no report the
  // field is absent, although the device has one.
  const RedfishSystem bare = SystemById(unreported.id);
  EXPECT_EQ(bare.name(), "unreported");
  EXPECT_FALSE(bare.has_serial_number());
  EXPECT_FALSE(bare.has_oem_json());
  EXPECT_FALSE(bare.has_host_name());
}

TEST_F(RedfishTest, AFailingReportLookupLeavesTheDeviceFieldsAndTheListingGoesOn) {
  const model::Device first = PutDevice("first", alice_.id);
  const model::Device second = PutDevice("second", alice_.id);
  // Both devices get a report, so a missing serial number in the answer can only come from the
  // failed lookup.
  for (const std::string& id : {first.id, second.id}) {
    PutReport(id, [](model::RedfishComputerSystem& r) { r.serial_number = "reported"; });
  }
  const std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  // Only the first lookup fails. The devices are answered in creation order, so "first" loses its
  // report data and "second" keeps it.
  f_.counting().redfish_computer_systems->FailCall("FindByID", 1);
  user::v1::RedfishFindSystemsRequest all;
  const absl::StatusOr<user::v1::RedfishFindSystemsResponse> found = Systems(all, alice_.id);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_EQ(found->computer_systems_size(), 2);
  EXPECT_THAT(IdsOf(found->computer_systems()), ElementsAre(first.id, second.id));
  EXPECT_EQ(found->computer_systems(0).name(), "first");
  // The name shows that the device's own fields survived, and the absent serial number shows that
  // the report was not used.
  EXPECT_FALSE(found->computer_systems(0).has_serial_number());
  EXPECT_EQ(found->computer_systems(1).serial_number(), "reported");
  EXPECT_TRUE(log->Contains("msg=\"Failed looking up redfish computer system\""))
      << absl::StrJoin(log->Lines(), "\n");

  // A report whose OEM data cannot be encoded fails the call.
  f_.counting().redfish_computer_systems->RewriteFound([](model::RedfishComputerSystem& r) {
    // Infinity cannot be written as JSON either. The lookup itself now succeeds, so this is an
    // encoding error, which is not tolerated the way a failed lookup is.
    r.oem = model::FreeFormMap{{"x", std::numeric_limits<double>::infinity()}};
  });
  EXPECT_EQ(Systems(all, alice_.id).status().code(), absl::StatusCode::kUnknown);
}

TEST_F(RedfishTest, AssetTagsAreSetAndAnEmptyOneClearsThem) {
  const model::Chassis chassis = PutChassisWith([](model::Chassis&) {});
  const model::Device device = PutDevice("d", alice_.id);
  // The order matters: the tag is set in the first round so that the empty one in the second has
  // something to clear.
  for (const std::string tag : {"T-100", ""}) {
    SCOPED_TRACE(tag);
    grpc::CallContext ctx = f_.CallAs(alice_.id);
    user::v1::RedfishSetChassisAssetTagRequest chassis_tag;
    chassis_tag.set_id(chassis.id);
    chassis_tag.set_asset_tag(tag);
    ASSERT_TRUE(f_.service().RedfishSetChassisAssetTag(ctx, chassis_tag).ok());
    user::v1::RedfishSetSystemAssetTagRequest system_tag;
    system_tag.set_id(device.id);
    system_tag.set_asset_tag(tag);
    ASSERT_TRUE(f_.service().RedfishSetSystemAssetTag(ctx, system_tag).ok());

    // The stores keep a cleared tag as an empty string, while the Redfish view leaves the field
    // out. The two kinds of check below cover both forms.
    EXPECT_EQ(f_.stores().chasses_dao->FindByID(chassis.id)->asset_tag, tag);
    EXPECT_EQ(f_.stores().devices_dao->FindByID(device.id)->asset_tag, tag);
    EXPECT_EQ(f_.stores().devices_dao->FindByID(device.id)->updated_by_user_id, alice_.id);
    EXPECT_EQ(ChassisById(chassis.id).has_asset_tag(), !tag.empty());
    EXPECT_EQ(SystemById(device.id).has_asset_tag(), !tag.empty());
    if (!tag.empty()) {
      EXPECT_EQ(ChassisById(chassis.id).asset_tag(), tag);
    }
  }
}

TEST_F(RedfishTest, RedfishWritesNeedWriteAccessAndAKnownRecord) {
  // Alice owns the group and the team and bob is a plain member of each, which lets him read their
  // records but not change them.
  const std::string group = f_.NewGroup(alice_.id, {bob_.id});
  const std::string team = f_.NewTeam(alice_.id, {bob_.id});
  const model::Chassis chassis = PutChassisWith([&group](model::Chassis& c) {
    c.owner_user_id.clear();
    c.owner_group_id = group;
    c.asset_tag = "kept";
  });
  const model::Device device = PutDevice("d", "", [&team](model::Device& d) {
    d.owner_team_id = team;
    d.asset_tag = "kept";
    d.ident_scheme = "Off";
  });
  // Bob reads both as a member.
  EXPECT_EQ(ChassisById(chassis.id).id(), chassis.id);
  user::v1::RedfishFindSystemsRequest by_id;
  by_id.set_filter_type_id(device.id);
  // Bob can see the device, so the refusals that follow concern writing and not a record hidden
  // from him.
  EXPECT_EQ(Systems(by_id, bob_.id)->computer_systems_size(), 1);

  grpc::CallContext bob = f_.CallAs(bob_.id);
  user::v1::RedfishSetChassisAssetTagRequest chassis_tag;
  chassis_tag.set_id(chassis.id);
  chassis_tag.set_asset_tag("bob's");
  user::v1::RedfishSetSystemAssetTagRequest system_tag;
  system_tag.set_id(device.id);
  system_tag.set_asset_tag("bob's");
  user::v1::RedfishSetSystemIndicatorLEDRequest led;
  led.set_id(device.id);
  led.set_indicator_led(redfish::v1::ILED_Lit);
  const absl::Status refused[] = {f_.service().RedfishSetChassisAssetTag(bob, chassis_tag).status(),
                                  f_.service().RedfishSetSystemAssetTag(bob, system_tag).status(),
                                  f_.service().RedfishSetSystemIndicatorLED(bob, led).status()};
  for (const absl::Status& status : refused) {
    EXPECT_EQ(status.code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(status.message(), "No permission to access this record");
  }
  // Read back from the stores, because an error status alone would not prove that nothing had been
  // written before the refusal.
  EXPECT_EQ(f_.stores().chasses_dao->FindByID(chassis.id)->asset_tag, "kept");
  const model::Device unchanged = *f_.stores().devices_dao->FindByID(device.id);
  EXPECT_EQ(unchanged.asset_tag, "kept");
  EXPECT_EQ(unchanged.ident_scheme, "Off");

  grpc::CallContext alice = f_.CallAs(alice_.id);
  // The same requests are sent again with unknown ids, this time by alice. Both device writes
  // speak of a system in their error, the chassis write of a chassis.
  chassis_tag.set_id("no-such-chassis");
  system_tag.set_id("no-such-device");
  led.set_id("no-such-device");
  const absl::Status chassis_missing =
      f_.service().RedfishSetChassisAssetTag(alice, chassis_tag).status();
  EXPECT_EQ(chassis_missing.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(chassis_missing.message(), "No such chassis");
  for (const absl::Status& status :
       {f_.service().RedfishSetSystemAssetTag(alice, system_tag).status(),
        f_.service().RedfishSetSystemIndicatorLED(alice, led).status()}) {
    EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
    EXPECT_EQ(status.message(), "No such system");
  }
  // The LED request still names an unknown device. Getting kUnauthenticated instead of kNotFound
  // shows that the identity is checked before the lookup.
  grpc::CallContext nobody = f_.NoIdentity();
  EXPECT_EQ(f_.service().RedfishSetSystemIndicatorLED(nobody, led).status().code(),
            absl::StatusCode::kUnauthenticated);
}

// Storing the LED state and generating a new configuration are separate steps. If the second
// fails, the call still succeeds and the first is not rolled back.
TEST_F(RedfishTest, AnLedChangeWhoseReconfigurationFailsStaysStored) {
  const model::Device device = PutDevice("lit", alice_.id, [](model::Device& d) {
    d.agent_id = "agent-" + testing::UniqueDatabaseName();
  });
  // A lambda record the store cannot read makes the configuration impossible to generate.
  ASSERT_TRUE(
      f_.db()
          .GetCollection("lambdas")
          .InsertOne(mongo::Document{
              {"_id", "broken-lambda"}, {"runAtDevice", device.id}, {"script", std::int32_t{42}}})
          .ok());
  const std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  user::v1::RedfishSetSystemIndicatorLEDRequest led;
  led.set_id(device.id);
  led.set_indicator_led(redfish::v1::ILED_Lit);
  ASSERT_TRUE(f_.service().RedfishSetSystemIndicatorLED(ctx, led).ok());
  // The caller gets no sign of the failure, so the log is the only place where it shows.
  EXPECT_TRUE(log->Contains("msg=\"Failed looking up lambdas\""))
      << absl::StrJoin(log->Lines(), "\n");
  const model::Device stored = *f_.stores().devices_dao->FindByID(device.id);
  EXPECT_EQ(stored.ident_scheme, "Lit");
  // The device was stored without a configuration id, and since none could be generated it must
  // still have none.
  EXPECT_TRUE(stored.config_id.empty());
}

TEST_F(RedfishTest, AnLedNumberWithoutAMemberIsRefusedBeforeTheLookup) {
  const model::Device device =
      PutDevice("d", alice_.id, [](model::Device& d) { d.ident_scheme = "Off"; });
  f_.counting().ResetCounts();
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  user::v1::RedfishSetSystemIndicatorLEDRequest led;
  led.set_id(device.id);
  // Protobuf enums can carry numbers that have no named member, so such a value can really arrive
  // in a request. The cast produces one.
  led.set_indicator_led(static_cast<redfish::v1::IndicatorLED>(7));
  const absl::Status status = f_.service().RedfishSetSystemIndicatorLED(ctx, led).status();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "An ident scheme, when provided, must be one of: [Blinking Lit Off]");
  // The value is judged before the device is fetched, so a bad number costs no store read.
  EXPECT_EQ(f_.counting().devices->Count("FindByID"), 0);
  EXPECT_EQ(f_.stores().devices_dao->FindByID(device.id)->ident_scheme, "Off");
}

// Simulates another writer slipping in between the service's read and its write. The service then
// holds a stale copy with no reservation; writing that whole copy back would erase bob's
// reservation, so the write must touch only the fields it changes.
TEST_F(RedfishTest, AReservationWrittenBetweenReadAndWriteSurvivesTheDeviceWrites) {
  for (const std::string operation : {"asset tag", "indicator LED"}) {
    SCOPED_TRACE(operation);
    const model::Device device = PutDevice(operation, alice_.id);
    const std::string instance = "instance-" + operation;
    // The hook fires after the first FindByID only, which is the service's own read. `instance` is
    // captured by reference, so the call that triggers the hook has to happen within this round of
    // the loop.
    f_.counting().devices->OnceAfterFindByID([this, &instance](const model::Device& found) {
      model::Device reserved = found;
      reserved.reserved_by_user_id = bob_.id;
      reserved.reserved_by_service_instance_id = instance;
      reserved.reserved_at = util::Time::FromUnix(1700000000);
      // Only the three reservation fields are written, so the hook itself cannot disturb the tag
      // or the LED state being tested.
      ASSERT_TRUE(
          f_.stores()
              .devices_dao
              ->UpdateFields(reserved, {"reservedBy", "reservedByServiceInstance", "reservedAt"})
              .ok());
    });
    grpc::CallContext ctx = f_.CallAs(alice_.id);
    if (operation == "asset tag") {
      user::v1::RedfishSetSystemAssetTagRequest tag;
      tag.set_id(device.id);
      tag.set_asset_tag("new");
      ASSERT_TRUE(f_.service().RedfishSetSystemAssetTag(ctx, tag).ok());
    } else {
      user::v1::RedfishSetSystemIndicatorLEDRequest led;
      led.set_id(device.id);
      led.set_indicator_led(redfish::v1::ILED_Blinking);
      ASSERT_TRUE(f_.service().RedfishSetSystemIndicatorLED(ctx, led).ok());
    }
    // Read from the store after both writes. Losing either the user or the service instance would
    // mean that the later write replaced the earlier one.
    const model::Device stored = *f_.stores().devices_dao->FindByID(device.id);
    EXPECT_EQ(stored.reserved_by_user_id, bob_.id);
    EXPECT_EQ(stored.reserved_by_service_instance_id, instance);
  }
}

}  // namespace
}  // namespace vornal::usergrpcservertest
