// ValidateDevice, the device access rule and the five device operations, against the real
// stores, the real reconfigurer and over grpc++.

#include <mongoc/mongoc.h>

#include <functional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/model/device_pb.h"
#include "cmd/api/storage/model/fan_profile.h"
#include "cmd/api/storage/model/hat.h"
#include "cmd/api/storage/model/netboot_profile.h"
#include "cmd/api/storage/model/plan.h"
#include "cmd/api/storage/model/user.h"
#include "cmd/api/storage/model/well_known_ids.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/client_pool.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/reply.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/usergrpcserver/device_access.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Collects the detail texts in the order the validator reported them, so a test can compare the
// whole list at once. Status and title are checked here for each entry. A result that is itself an
// error marks the test failed and gives an empty list, so a case that wants no findings cannot
// pass on it.
std::vector<std::string> DeviceDetails(const usergrpcserver::ValidationResult& result) {
  std::vector<std::string> details;
  EXPECT_TRUE(result.ok()) << result.status();
  if (result.ok()) {
    for (const jsonapi::ErrorObject& e : *result) {
      EXPECT_EQ(e.status, "400");
      EXPECT_EQ(e.title, "Validation Error");
      details.push_back(e.detail);
    }
  }
  return details;
}

// Gives "" both when the key is absent and when its value is not a string. A test that must tell
// an absent field from an empty one therefore asks Find(...).has_value() instead.
std::string TextAt(const mongo::Document& document, std::string_view key) {
  const std::optional<mongo::ValueView> value = document.Find(key);
  return value.has_value() ? std::string(value->AsString().value_or("")) : "";
}

// Shared by the direct validation cases and by the refused create, so both are held to the same
// wording. The list in brackets is separated by spaces, and the match is case-sensitive: "Off"
// passes, "lit" does not.
constexpr char kIdentSchemeEntry[] =
    "An ident scheme, when provided, must be one of: [Blinking Lit Off]";

// Create, Update, Find, List and Delete go through the service under a caller's identity and meet
// its checks. The Put helpers write straight to the DAOs, so they can store states the service
// would refuse, such as a device that has an owning team as well as an owning group.
class DevicesTest : public ::testing::Test {
 protected:
  DevicesTest() : alice_(f_.NewUser("alice")), bob_(f_.NewUser("bob")) {}

  // Sets no owner, so a create with this message falls back to the caller as owner user.
  static user::v1::Device Message(const std::string& name) {
    user::v1::Device device;
    device.set_name(name);
    return device;
  }
  // Calls the handler in process with a context built for the caller. The network path with an API
  // key is exercised separately, through the stub, in FindWithRelated.
  absl::StatusOr<user::v1::CreateDeviceResponse> Create(const user::v1::Device& device,
                                                        const std::string& caller) {
    user::v1::CreateDeviceRequest request;
    *request.mutable_device() = device;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().CreateDevice(ctx, request);
  }
  absl::StatusOr<user::v1::UpdateDeviceResponse> Update(const user::v1::Device& device,
                                                        const std::string& caller) {
    user::v1::UpdateDeviceRequest request;
    *request.mutable_device() = device;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().UpdateDevice(ctx, request);
  }
  // The related flag is passed on as it is: without it the response has no related part, with it
  // the part is present even if its lists are empty.
  absl::StatusOr<user::v1::FindDeviceResponse> Find(const std::string& id,
                                                    const std::string& caller,
                                                    bool related = false) {
    user::v1::FindDeviceRequest request;
    request.set_id(id);
    request.set_include_related(related);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindDevice(ctx, request);
  }
  // Takes the whole request, because the listing tests vary filter and projection between calls
  // while keeping one request object.
  absl::StatusOr<user::v1::FindDevicesResponse> List(const user::v1::FindDevicesRequest& request,
                                                     const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindDevices(ctx, request);
  }
  absl::StatusOr<user::v1::DeleteDeviceResponse> Delete(const std::string& id,
                                                        const std::string& caller) {
    user::v1::DeleteDeviceRequest request;
    request.set_id(id);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().DeleteDevice(ctx, request);
  }
  // A device stored behind the service's back.
  model::Device PutDevice(const std::string& name, const std::string& owner_user,
                          const std::function<void(model::Device&)>& edit = {}) {
    model::Device device;
    device.name = name;
    device.owner_user_id = owner_user;
    // A device stored for a team or a group passes an empty owner_user and still needs a creator,
    // so alice is recorded. That gives her no access: in AccessByOwnersAndMemberLists she is
    // refused a group's device created this way.
    device.created_by_user_id = owner_user.empty() ? alice_.id : owner_user;
    device.updated_by_user_id = device.created_by_user_id;
    // Runs after the defaults, so it can replace any of them, and before the write. The default
    // argument is an empty std::function, which tests false and is skipped.
    if (edit) edit(device);
    // Bypasses the service, so nothing is validated, no address is lower-cased and no
    // reconfiguration is requested on this path.
    const absl::Status status = f_.stores().devices_dao->Create(device);
    EXPECT_TRUE(status.ok()) << status;
    return device;
  }
  std::string PutPlan(const std::string& name) {
    model::Plan plan;
    plan.name = name;
    EXPECT_TRUE(f_.stores().plans_dao->Create(plan).ok());
    return plan.id;
  }
  // The HAT starts with a creator and no device. The link to a device comes about later, when a
  // device that names this HAT is written.
  std::string PutHat(const std::string& creator) {
    model::Hat hat;
    hat.created_by_user_id = creator;
    EXPECT_TRUE(f_.stores().hats_dao->Create(hat).ok());
    return hat.id;
  }
  std::string PutFanProfile(const std::string& creator) {
    model::FanProfile profile;
    profile.name = "quiet";
    profile.created_by_user_id = creator;
    EXPECT_TRUE(f_.stores().fan_profiles_dao->Create(profile).ok());
    return profile.id;
  }
  std::string PutNetbootProfile(const std::string& creator) {
    model::NetbootProfile profile;
    profile.name = "pxe";
    profile.created_by_user_id = creator;
    EXPECT_TRUE(f_.stores().netboot_profiles_dao->Create(profile).ok());
    return profile.id;
  }
  // Drops a cache entry after a write behind the stores' back.
  // The development server fails the next `times` commands `command` on the devices collection
  // (0: clears the rule).
  void FailNextOnDevices(const std::string& command, int times) {
    absl::StatusOr<mongo::ScopedClient> client = f_.db().pool().Acquire();
    ASSERT_TRUE(client.ok()) << client.status();
    // MongoDB takes the first key of a command document as the command's name, so devFailNext has
    // to stay in front of its arguments here. The errmsg text is what
    // AFailedMacLookupFailsTheCreate later looks for in the answer.
    const mongo::Document fault{
        {"devFailNext", mongo::Document{{"command", command},
                                        {"collection", "devices"},
                                        {"times", times},
                                        {"errmsg", "lookup refused for the test"}}}};
    mongo::Reply reply;
    bson_error_t error;
    // An ASSERT in a helper leaves the helper, not the test that called it. The test goes on,
    // marked as failed.
    ASSERT_TRUE(mongoc_client_command_simple(client->get(), "admin", fault.get(), nullptr,
                                             reply.get(), &error))
        << error.message;
  }
  // Needed after a raw collection write, since a read by identifier could otherwise answer with
  // the cached copy from before it. True means the command went through; deleting a key that does
  // not exist is no error in Redis.
  bool EvictEntry(const std::string& key) {
    const std::vector<std::string_view> keys = {key};
    return f_.redis().Del(keys).ok();
  }
  // Reads the collection directly, past the DAO and its cache. It therefore shows the stored field
  // names, soft-deleted records and whether a field is absent, which the model can only show as an
  // empty value.
  mongo::Document StoredDocument(const std::string& id) {
    absl::StatusOr<std::optional<mongo::Document>> found =
        f_.db().GetCollection("devices").FindOne(mongo::Document{{"_id", id}});
    EXPECT_TRUE(found.ok() && found->has_value());
    // EXPECT_TRUE does not stop the function, so this return keeps the line below from unwrapping
    // an error or an empty optional. The caller gets an empty document and its own checks fail.
    if (!found.ok() || !found->has_value()) return mongo::Document();
    return std::move(**found);
  }

  // Must stay declared before alice_ and bob_: members are initialized in declaration order, and
  // the constructor makes both users through this fixture.
  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult alice_;
  const testing::UserServiceFixture::NewUserResult bob_;
};

// Each case edits a fresh, otherwise empty device and compares the complete list of findings, so a
// surplus entry, a missing one or a changed order fails it.
TEST_F(DevicesTest, ValidationFindings) {
  const std::string plan = PutPlan("basic");
  const std::string group = f_.NewGroup(alice_.id);
  const std::string team = f_.NewTeam(alice_.id);
  struct Case {
    std::string name;
    std::function<void(model::Device&)> edit;
    std::vector<std::string> want;
    // False adds the check that no owner was looked up. True, the default, asserts nothing about
    // the number of lookups.
    bool lookups_of_owners = true;
  };
  const Case cases[] = {
      {"valid, upper-case MAC", [](model::Device& d) { d.mac_addrs = {"AA:BB:CC:DD:EE:0F"}; }, {}},
      {"two invalid MACs, one valid",
       [](model::Device& d) {
         // Two of the three addresses are malformed, one at either end, and the valid one between
         // them adds nothing. The list has one entry for each bad address, so the same text
         // appears twice.
         d.mac_addrs = {"aa:bb:cc:dd:ee", "AA:BB:CC:DD:EE:0F", "aabb"};
       },
       {"Invalid mac address", "Invalid mac address"}},
      {"unknown plan",
       [&](model::Device& d) {
         // The known plan in front of the unknown one shows that a single bad reference among good
         // ones is enough for the finding.
         d.compatible_plan_ids = {plan, "nosuchplan"};
       },
       {"A service plan, when referenced, must be valid"}},
      {"unknown device type and fan profile",
       [](model::Device& d) {
         // Two bad references in one device are both reported, the device type before the fan
         // profile; validation does not stop at the first finding.
         d.device_type_id = "nosuch";
         d.fan_profile_id = "nosuch";
       },
       {"A device type, when referenced, must be valid",
        "A fan profile, when referenced, must be valid"}},
      {"ident scheme Blink",
       [](model::Device& d) { d.ident_scheme = "Blink"; },
       {kIdentSchemeEntry}},
      {"ident scheme lit", [](model::Device& d) { d.ident_scheme = "lit"; }, {kIdentSchemeEntry}},
      {"empty ident scheme", [](model::Device& d) { d.ident_scheme = ""; }, {kIdentSchemeEntry}},
      {"ident scheme Off", [](model::Device& d) { d.ident_scheme = "Off"; }, {}},
      {"team and user owner",
       [&](model::Device& d) {
         // Both owners exist, so the conflict is the sole reason for a finding. This pair produces
         // its message twice.
         d.owner_team_id = team;
         d.owner_user_id = alice_.id;
       },
       {"A device may not have both a user owner and team owner",
        "A device may not have both a user owner and team owner"},
       false},
      {"all three owners",
       [&](model::Device& d) {
         // Three owners give two entries, not three: one for group with team, then one for user
         // with group. The team and user message of the case above does not appear.
         d.owner_group_id = group;
         d.owner_team_id = team;
         d.owner_user_id = alice_.id;
       },
       {"A device may not have both a group owner and team owner",
        "A device may not have both a user owner and group owner"},
       false},
      {"unknown owner team",
       [](model::Device& d) { d.owner_team_id = "nosuchteam"; },
       {"An owner team, when referenced, must be valid"}},
      {"unknown owner user",
       [](model::Device& d) { d.owner_user_id = "nosuchuser"; },
       {"An owner user, when referenced, must be valid"}},
      {"an unknown owning group is not looked up",
       [](model::Device& d) { d.owner_group_id = "nosuchgroup"; },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Device device;
    device.name = c.name;
    c.edit(device);
    // ValidateDevice may change the device it is given, so the addresses are compared with a copy
    // taken before the call.
    const model::Device before = device;
    // Creating the group, team and users may have used the same stores; the counts below must
    // cover the validation alone.
    f_.counting().ResetCounts();
    EXPECT_EQ(DeviceDetails(f_.service().ValidateDevice(device, /*post_new=*/true)), c.want);
    if (!c.lookups_of_owners) {
      // With conflicting owners the findings come without reading a team, a user or a group.
      // Adding the three counts lets one zero stand for all of them.
      EXPECT_EQ(f_.counting().teams->Count("FindByID") + f_.counting().users->Count("FindByID") +
                    f_.counting().groups->Count("FindByID"),
                0);
    }
    // A device without findings comes back with its addresses lower-cased in place, as
    // "AA:BB:CC:DD:EE:0F" becomes "aa:bb:cc:dd:ee:0f". The valid cases that have no addresses run
    // the loop zero times.
    if (c.want.empty()) {
      for (size_t i = 0; i < device.mac_addrs.size(); ++i) {
        EXPECT_EQ(device.mac_addrs[i], absl::AsciiStrToLower(before.mac_addrs[i]));
      }
    } else {
      // In the case with two invalid addresses the valid one stays "AA:BB:CC:DD:EE:0F": a refused
      // device is handed back as it came.
      EXPECT_EQ(device.mac_addrs, before.mac_addrs) << "nothing lower-cased";
    }
  }
}

// The stored addresses are lower-case, and the device under validation is compared with them after
// folding its own. An update is not in conflict with itself, which is why the cases carry an
// identifier as well as post_new.
TEST_F(DevicesTest, MacUniquenessIgnoresCaseAndCountsOnlyOtherLiveDevices) {
  const model::Device holder =
      PutDevice("holder", alice_.id, [](model::Device& d) { d.mac_addrs = {"aa:bb:cc:00:00:01"}; });
  const model::Device other = PutDevice("other", alice_.id);
  const model::Device gone =
      PutDevice("gone", alice_.id, [](model::Device& d) { d.mac_addrs = {"aa:bb:cc:00:00:09"}; });
  // A soft deletion leaves the record in the collection. The last two cases rely on its address
  // being free again nevertheless.
  ASSERT_TRUE(f_.stores().devices_dao->DeleteSoftlyByID(gone.id, alice_.id).ok());
  struct Case {
    std::string name;
    std::string id;
    bool post_new;
    std::vector<std::string> macs;
    bool held;
  };
  const Case cases[] = {
      {"new device, held MAC", "", true, {"02:00:00:00:00:01", "aa:bb:cc:00:00:01"}, true},
      {"new device, held MAC in upper case", "", true, {"AA:BB:CC:00:00:01"}, true},
      {"update of another device, held MAC", other.id, false, {"aa:bb:cc:00:00:01"}, true},
      {"update of another device, upper case", other.id, false, {"AA:BB:CC:00:00:01"}, true},
      {"update keeping its own MAC", holder.id, false, {"aa:bb:cc:00:00:01"}, false},
      {"update keeping its own MAC in upper case", holder.id, false, {"AA:BB:CC:00:00:01"}, false},
      {"a soft-deleted device's MAC is free", "", true, {"aa:bb:cc:00:00:09"}, false},
      {"update to a soft-deleted device's MAC", other.id, false, {"aa:bb:cc:00:00:09"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Device device;
    device.id = c.id;
    device.mac_addrs = c.macs;
    std::vector<std::string> want;
    if (c.held) {
      // The message repeats the whole submitted list in the caller's spelling, not just the
      // address that is held. The first case gives "[02:00:00:00:00:01 aa:bb:cc:00:00:01]"
      // although the first of the two is free.
      want.push_back(absl::StrCat("A device with one of the mac addrs [",
                                  absl::StrJoin(c.macs, " "), "] already exists"));
    }
    // The device has no name and no owner here, and none of the lists expects an entry for that,
    // so the address finding stands alone.
    EXPECT_EQ(DeviceDetails(f_.service().ValidateDevice(device, c.post_new)), want);
  }

  // Created with the upper-case spelling of a held address: refused, not a duplicate-key error.
  user::v1::Device message = Message("duplicate");
  message.add_mac_addrs("AA:BB:CC:00:00:01");
  const absl::StatusOr<user::v1::CreateDeviceResponse> created = Create(message, alice_.id);
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(created.status().message(),
            "A device with one of the mac addrs [AA:BB:CC:00:00:01] already exists");
}

// A failed lookup of the addresses' holders is answered as the failure it is, on a create as on
// an update, never taken for "no holder" (the insert would then meet the unique index).
TEST_F(DevicesTest, AFailedMacLookupFailsTheCreate) {
  const model::Device holder =
      PutDevice("holder", alice_.id, [](model::Device& d) { d.mac_addrs = {"aa:bb:cc:00:00:02"}; });
  // Whichever command looks the addresses up fails once.
  for (const char* command : {"aggregate", "find"}) FailNextOnDevices(command, 1);
  user::v1::Device message = Message("duplicate");
  message.add_mac_addrs("aa:bb:cc:00:00:02");
  const absl::StatusOr<user::v1::CreateDeviceResponse> created = Create(message, alice_.id);
  // Just one of the two armed commands need have been spent by the create. A rule left over would
  // strike the query below, which reads the same collection.
  for (const char* command : {"aggregate", "find"}) FailNextOnDevices(command, 0);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInternal) << created.status();
  // The injected text in the answer shows that the Internal status comes from the refused lookup
  // and not from a duplicate key at the insert.
  EXPECT_THAT(std::string(created.status().message()), HasSubstr("lookup refused for the test"));
  dao::DeviceFilter filter;
  filter.mac_addr = "aa:bb:cc:00:00:02";
  absl::StatusOr<std::vector<model::Device>> holders =
      f_.stores().devices_dao->FindAllWhere(filter, dao::Projection());
  ASSERT_TRUE(holders.ok()) << holders.status();
  // One holder, the original device: the failed create left no second record with the address.
  ASSERT_EQ(holders->size(), 1u);
  EXPECT_EQ((*holders)[0].id, holder.id);
}

TEST_F(DevicesTest, AStoreFailureEndsTheValidationWithoutAList) {
  // A plan the store cannot decode fails its lookup with an error other than not found.
  ASSERT_TRUE(f_.db()
                  .GetCollection("plans")
                  .InsertOne(mongo::Document{{"_id", "undecodable"}, {"name", mongo::Array{1}}})
                  .ok());
  model::Device device;
  // This address would be a finding of its own. The result must still be an error rather than a
  // list holding that finding, so what was found before the store failed is dropped.
  device.mac_addrs = {"bad"};
  // The first plan is readable, so the error can come from the second one alone.
  device.compatible_plan_ids = {PutPlan("fine"), "undecodable"};
  const usergrpcserver::ValidationResult result =
      f_.service().ValidateDevice(device, /*post_new=*/true);
  EXPECT_FALSE(result.ok());
  // Not found is the one lookup failure that becomes a finding, as the unknown plan in
  // ValidationFindings shows. Another code has to stay an error, or a broken store would be
  // reported as a bad reference.
  EXPECT_NE(result.status().code(), absl::StatusCode::kNotFound);
}

TEST_F(DevicesTest, AccessByOwnersAndMemberLists) {
  // Bob owns both the team and the group; this user is merely on the team's member list. That
  // separates what ownership grants from what membership grants.
  const std::string member = f_.NewUser("member").id;
  const std::string team = f_.NewTeam(bob_.id, {member});
  const std::string group = f_.NewGroup(bob_.id);
  const model::Device by_team =
      PutDevice("t", "", [&](model::Device& d) { d.owner_team_id = team; });
  const model::Device by_group =
      PutDevice("g", "", [&](model::Device& d) { d.owner_group_id = group; });
  dao::GroupsDAO& groups = *f_.stores().groups_dao;
  dao::TeamsDAO& teams = *f_.stores().teams_dao;
  // Membership of the owning team is enough to read but not to write, while the owner of the
  // owning group below may write. Alice is recorded as creator of both devices and is still
  // refused.
  EXPECT_FALSE(*usergrpcserver::canWriteDevice(groups, teams, member, by_team));
  EXPECT_TRUE(*usergrpcserver::canReadDevice(groups, teams, member, by_team));
  EXPECT_TRUE(*usergrpcserver::canWriteDevice(groups, teams, bob_.id, by_group));
  EXPECT_FALSE(*usergrpcserver::canReadDevice(groups, teams, alice_.id, by_group));

  // Over the service: the member reads but may not update or delete.
  ASSERT_TRUE(Find(by_team.id, member).ok());
  // Starts from the complete stored record, so the description is the one difference and the
  // refusal is about access, not about a missing or changed link.
  user::v1::Device update = *model::ToPB(by_team);
  update.set_description("by the member");
  absl::StatusOr<user::v1::UpdateDeviceResponse> updated = Update(update, member);
  EXPECT_EQ(updated.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(updated.status().message(), "Unauthorized attempt to access a device");
  const absl::StatusOr<user::v1::DeleteDeviceResponse> deleted = Delete(by_team.id, member);
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kPermissionDenied);
  // A refused delete has a wording of its own, unlike a refused find or update, which share one.
  EXPECT_EQ(deleted.status().message(), "You are not authorized to delete this record");
  const absl::StatusOr<user::v1::FindDeviceResponse> refused = Find(by_group.id, alice_.id);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.status().message(), "Unauthorized attempt to access a device");

  // A vanished owning group: its not-found error reaches the caller as Internal.
  f_.counting().groups->FailCall("FindByID", 1, dao::ErrNotFound());
  // Bob owns the group and would be let in. The failed group lookup must not come out as NotFound,
  // which would tell him that the device itself does not exist.
  const absl::StatusOr<user::v1::FindDeviceResponse> vanished = Find(by_group.id, bob_.id);
  EXPECT_EQ(vanished.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(vanished.status().message(), "not found");
}

// The rule is tested on create and on update with the same links. A link is checked when it is new
// to the device; one already stored may stay even if the caller could not set it now.
TEST_F(DevicesTest, NewLinksMustBeWritableByTheCaller) {
  const model::Device bobs_device = PutDevice("bob's", bob_.id);
  const std::string bobs_hat = PutHat(bob_.id);
  model::Device with_hat = *f_.stores().devices_dao->FindByID(bobs_device.id);
  // Storing the device with this HAT also sets the device on the HAT's own record. The check after
  // the loop reads that side to see that the refused requests did not move it.
  with_hat.hat_id = bobs_hat;
  ASSERT_TRUE(f_.stores().devices_dao->Update(with_hat).ok());
  const model::Chassis bobs_chassis = PutChassis(f_, {.name = "bob's", .owner_user = bob_.id});
  const std::string bobs_fan = PutFanProfile(bob_.id);
  const std::string bobs_netboot = PutNetbootProfile(bob_.id);
  const std::string bobs_group = f_.NewGroup(bob_.id);
  const std::string bobs_team = f_.NewTeam(bob_.id);
  // The stored device used for the update half of each case. As the updates are refused, it stays
  // the same from one case to the next.
  const model::Device alices = PutDevice("alice's", alice_.id);
  struct Case {
    std::string name;
    // Applied both to a new message and to a copy of a stored device. The owner is a oneof, so for
    // the group and the team, setting it also clears alice as owner user.
    std::function<void(user::v1::Device&)> link;
    std::string want;
  };
  const Case cases[] = {
      {"chassis", [&](user::v1::Device& d) { d.set_chassis_id(bobs_chassis.id); },
       "Unauthorized attempt to access a chassis"},
      {"HAT", [&](user::v1::Device& d) { d.set_hat_id(bobs_hat); },
       "Unauthorized attempt to access a HAT"},
      {"fan profile", [&](user::v1::Device& d) { d.set_fan_profile_id(bobs_fan); },
       "Unauthorized attempt to access a fanProfile"},
      {"netboot profile", [&](user::v1::Device& d) { d.set_netboot_profile_id(bobs_netboot); },
       "Unauthorized attempt to access a netboot profile"},
      {"owning group", [&](user::v1::Device& d) { d.set_owner_group_id(bobs_group); },
       "Unauthorized attempt to access a group"},
      {"owning team", [&](user::v1::Device& d) { d.set_owner_team_id(bobs_team); },
       "Unauthorized attempt to access a team"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::Device created = Message(c.name);
    c.link(created);
    user::v1::Device updated = *model::ToPB(alices);
    c.link(updated);
    // Reset for each case, so the zero counts below speak of this create and this update alone.
    f_.counting().ResetCounts();
    const absl::StatusOr<user::v1::CreateDeviceResponse> got = Create(created, alice_.id);
    EXPECT_EQ(got.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(got.status().message(), c.want);
    const absl::StatusOr<user::v1::UpdateDeviceResponse> changed = Update(updated, alice_.id);
    EXPECT_EQ(changed.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(changed.status().message(), c.want);
    // A refusal must come before the write. Create and UpdateUserFields are the two store calls
    // the operations would have made.
    EXPECT_EQ(f_.counting().devices->Count("Create"), 0);
    EXPECT_EQ(f_.counting().devices->Count("UpdateUserFields"), 0);
  }
  // Bob's records are unchanged: the HAT still on his device, his chassis without devices.
  EXPECT_EQ(f_.stores().hats_dao->FindByID(bobs_hat)->device_id, bobs_device.id);
  EXPECT_THAT(f_.stores().chasses_dao->FindByID(bobs_chassis.id)->device_ids, IsEmpty());

  // A foreign link the device already holds may be kept.
  const model::Device linked =
      PutDevice("linked", alice_.id, [&](model::Device& d) { d.fan_profile_id = bobs_fan; });
  // The same fan profile was refused as a new link in the loop above. Here it is already on
  // alice's device, so an edit that sends it back unchanged must go through.
  user::v1::Device keep = *model::ToPB(linked);
  keep.set_description("same fan profile");
  const absl::StatusOr<user::v1::UpdateDeviceResponse> kept = Update(keep, alice_.id);
  EXPECT_TRUE(kept.ok()) << kept.status();

  // Chassis operations: listing bob's device is refused; a find leaves it out of the related
  // devices.
  user::v1::CreateChassisRequest chassis_request;
  chassis_request.mutable_chassis()->set_name("takes bob's device");
  chassis_request.mutable_chassis()->set_type(redfish::v1::CT_Rack);
  chassis_request.mutable_chassis()->add_device_ids(bobs_device.id);
  // The context carries alice's identity and is reused for the chassis calls below.
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  const absl::StatusOr<user::v1::CreateChassisResponse> chassis =
      f_.service().CreateChassis(ctx, chassis_request);
  EXPECT_EQ(chassis.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(chassis.status().message(), "Unauthorized attempt to access a device");

  const model::Chassis mixed = PutChassis(f_, {.name = "mixed", .owner_user = alice_.id});
  // Devices listed behind the store's back keep their own owners.
  ASSERT_TRUE(
      f_.db()
          .GetCollection("chasses")
          .UpdateOne(mongo::Document{{"_id", mixed.id}},
                     mongo::Document{
                         {"$set", mongo::Document{{"devices", mongo::Array::OfStrings(
                                                                  {alices.id, bobs_device.id})}}}})
          .ok());
  // The listing was changed directly in the collection, so a cached chassis without the two
  // devices could still be answered to the find.
  ASSERT_TRUE(EvictEntry(absl::StrCat("m:chassis:", mixed.id)));
  user::v1::FindChassisRequest find;
  find.set_id(mixed.id);
  find.set_include_related(true);
  const absl::StatusOr<user::v1::FindChassisResponse> found = f_.service().FindChassis(ctx, find);
  ASSERT_TRUE(found.ok()) << found.status();
  // The stored chassis lists two devices. Bob's is left out without an error, because alice may
  // not read it.
  EXPECT_THAT(IdsOf(found->related().devices()), ElementsAre(alices.id));

  // The changed devices of an update and a delete leave bob's out too.
  user::v1::UpdateChassisRequest update;
  *update.mutable_chassis() = found->chassis();
  // The new list has alice's device alone, so the update takes bob's off the chassis. His device
  // is thereby affected, yet the answer must not show it to her.
  update.mutable_chassis()->clear_device_ids();
  update.mutable_chassis()->add_device_ids(alices.id);
  update.mutable_chassis()->clear_ancestor_chassis_ids();
  update.mutable_chassis()->clear_ancestor_facility_ids();
  const absl::StatusOr<user::v1::UpdateChassisResponse> updated =
      f_.service().UpdateChassis(ctx, update);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_THAT(IdsOf(updated->changed_devices()), ElementsAre(alices.id));
  user::v1::DeleteChassisRequest remove;
  remove.set_id(mixed.id);
  const absl::StatusOr<user::v1::DeleteChassisResponse> removed =
      f_.service().DeleteChassis(ctx, remove);
  ASSERT_TRUE(removed.ok()) << removed.status();
  EXPECT_THAT(IdsOf(removed->changed_devices()), ElementsAre(alices.id));
}

// Three stages: a create that claims these fields, an update that omits them, and an update that
// races with other writers. In none of them may the user's message decide the agent or the
// reservation.
TEST_F(DevicesTest, FieldsOfTheAgentGatewayAndTheReservationLogicAreNotTheUsers) {
  const std::string plan = PutPlan("reservable");
  user::v1::Device message = Message("claims an agent");
  message.set_agent_id("someone-elses-agent");
  message.set_reserved_by_user_id(bob_.id);
  message.set_reserved_by_service_instance_id("instance");
  message.mutable_reserved_at()->set_seconds(1700000000);
  // Also needed further down, where the device is reserved through this plan.
  message.add_compatible_plan_ids(plan);
  const absl::StatusOr<user::v1::CreateDeviceResponse> created = Create(message, alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  const std::string id = created->device().id();
  model::Device stored = *f_.stores().devices_dao->FindByID(id);
  // The create succeeds and the claimed values are gone: they are ignored, not refused.
  EXPECT_EQ(stored.agent_id, "");
  EXPECT_EQ(stored.reserved_by_user_id, "");
  EXPECT_EQ(stored.reserved_by_service_instance_id, "");
  EXPECT_FALSE(stored.reserved_at.has_value());

  // Stored agent and reservation, then an update whose message leaves them out.
  ASSERT_TRUE(f_.db()
                  .GetCollection("devices")
                  .UpdateOne(mongo::Document{{"_id", id}},
                             mongo::Document{{"$set",
                                              mongo::Document{
                                                  {"agent", "its-agent"},
                                                  {"reservedByServiceInstance", "si-1"},
                                              }}})
                  .ok());
  ASSERT_TRUE(EvictEntry(absl::StrCat("m:device:", id)));
  user::v1::Device update = created->device();
  update.clear_agent_id();
  update.clear_reserved_by_service_instance_id();
  update.set_description("first edit");
  ASSERT_TRUE(Update(update, alice_.id).ok());
  // With an agent stored, the update leads to a reconfiguration in the background, which may write
  // the device too. Reading before it is done would make the checks depend on timing.
  f_.WaitForReconfigurations();
  stored = *f_.stores().devices_dao->FindByID(id);
  EXPECT_EQ(stored.agent_id, "its-agent");
  EXPECT_EQ(stored.reserved_by_service_instance_id, "si-1");
  EXPECT_EQ(stored.description, "first edit");

  // A reservation and a configuration reference written between the update's load and its
  // write survive it.
  ASSERT_TRUE(f_.db()
                  .GetCollection("devices")
                  .UpdateOne(mongo::Document{{"_id", id}},
                             mongo::Document{{"$unset",
                                              mongo::Document{
                                                  {"reservedByServiceInstance", ""},
                                              }}})
                  .ok());
  // The reservation was removed directly in the collection so that the plan reservation below
  // finds the device free; the cached copy still shows it as taken.
  ASSERT_TRUE(EvictEntry(absl::StrCat("m:device:", id)));
  model::Config config;
  ASSERT_TRUE(f_.stores().configs_dao->Create(config).ok());
  // The callback runs once, right after the service has loaded the device and before it writes.
  // From then on the update works with a stale copy, and a write of the whole record would undo
  // what is done here.
  f_.counting().devices->OnceAfterFindByID([&](const model::Device&) {
    EXPECT_TRUE(f_.stores().devices_dao->FindByPlanIDAndReserve(plan, bob_.id).ok());
    model::Device configured = *f_.stores().devices_dao->FindByID(id);
    configured.config_id = config.id;
    // Names the one field to write, so the reservation made just before is not touched.
    EXPECT_TRUE(f_.stores().devices_dao->UpdateFields(configured, {"config"}).ok());
    // The agent leaves too, so that the reconfiguration after the update configures nothing and
    // the loaded copy's agent must not come back.
    EXPECT_TRUE(f_.db()
                    .GetCollection("devices")
                    .UpdateOne(mongo::Document{{"_id", id}},
                               mongo::Document{{"$unset", mongo::Document{{"agent", ""}}}})
                    .ok());
  });
  update.set_description("second edit");
  // Two wrong values could now end up in the record: this one from the message, or "its-agent"
  // from the stale copy. The check below wants neither, as the field was removed in between.
  update.set_agent_id("another-agent");
  const absl::StatusOr<user::v1::UpdateDeviceResponse> updated = Update(update, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  f_.WaitForReconfigurations();
  // The raw document is read because the absence of the agent is part of what is checked.
  const mongo::Document document = StoredDocument(id);
  // The reservation came from the callback, the description from the message: both writers'
  // changes are kept side by side.
  EXPECT_EQ(TextAt(document, "reservedBy"), bob_.id);
  EXPECT_TRUE(document.Find("reservedAt").has_value());
  EXPECT_EQ(TextAt(document, "config"), config.id);
  EXPECT_FALSE(document.Find("agent").has_value());
  EXPECT_EQ(TextAt(document, "description"), "second edit");
}

TEST_F(DevicesTest, RefusedRequests) {
  // The device is left unset, which is different from an empty device and gets its own message on
  // create and on update.
  user::v1::CreateDeviceRequest no_device;
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  absl::StatusOr<user::v1::CreateDeviceResponse> created =
      f_.service().CreateDevice(ctx, no_device);
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(created.status().message(), "A device is required");
  user::v1::UpdateDeviceRequest no_update;
  EXPECT_EQ(f_.service().UpdateDevice(ctx, no_update).status().message(), "A device is required");

  // Not reset again in this test, so the zero for Create further down covers the three refused
  // creates together.
  f_.counting().ResetCounts();
  user::v1::Device bad_oem = Message("bad oem");
  // Malformed JSON is refused before any store is asked, which the total of zero shows.
  bad_oem.set_oem_json("{not json");
  created = Create(bad_oem, alice_.id);
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(f_.counting().Total(), 0) << "nothing looked up";

  user::v1::Device bad_led = Message("bad led");
  // The cast puts a number into the field that has no matching ident scheme. It is kept in the
  // message and then refused with the same text as a bad scheme name.
  bad_led.set_indicator_led(static_cast<redfish::v1::IndicatorLED>(7));
  created = Create(bad_led, alice_.id);
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(created.status().message(), kIdentSchemeEntry);

  user::v1::Device bad_macs = Message("bad macs");
  // Mixed separators here and a leading blank in the next address: neither is repaired or trimmed,
  // so both count as invalid.
  bad_macs.add_mac_addrs("aa:bb-cc:dd:ee:ff");
  bad_macs.add_mac_addrs(" aa:bb:cc:dd:ee:ff");
  created = Create(bad_macs, alice_.id);
  // Several findings reach the caller as one message, joined with "; " in their order.
  EXPECT_EQ(created.status().message(), "Invalid mac address; Invalid mac address");
  EXPECT_EQ(f_.counting().devices->Count("Create"), 0);

  user::v1::FindDevicesRequest projection;
  (*projection.mutable_projection())["$where"] = 1;
  // A projection key is sent on to the database as a field name, where "$" introduces an operator,
  // so such a name is refused.
  EXPECT_EQ(List(projection, alice_.id).status().message(), "Invalid projection field: $where");
}

// One device is followed through its whole life, and each stage builds on the record the previous
// one left.
TEST_F(DevicesTest, CreateUpdateAndDelete) {
  // Created with unique upper-case addresses: stored and answered lower-case, empty ancestry,
  // reconfigured (without an agent nothing is configured).
  user::v1::Device message = Message("new");
  message.add_mac_addrs("02:00:5E:10:00:0A");
  // A second notation, with dots between groups of four digits. It is accepted and lower-cased but
  // not rewritten to colons, as the comparison below shows.
  message.add_mac_addrs("0200.5E10.000B");
  absl::StatusOr<user::v1::CreateDeviceResponse> created = Create(message, alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_THAT(Ids(created->device().mac_addrs()),
              ElementsAre("02:00:5e:10:00:0a", "0200.5e10.000b"));
  EXPECT_EQ(created->device().owner_user_id(), alice_.id);
  EXPECT_EQ(created->device().created_by_user_id(), alice_.id);
  EXPECT_EQ(created->device().ancestor_chassis_ids_size(), 0);
  const std::string id = created->device().id();
  f_.WaitForReconfigurations();
  EXPECT_TRUE(f_.stores().devices_dao->FindByID(id)->config_id.empty());

  // An update carrying other creation data keeps them; without an owner the caller owns it.
  const std::string group = f_.NewGroup(alice_.id);
  user::v1::Device update = created->device();
  // The owner is a oneof, so this replaces alice as owner user. The owner rule still holds,
  // because the group is hers.
  update.set_owner_group_id(group);
  ASSERT_TRUE(Update(update, alice_.id).ok());
  EXPECT_EQ(f_.stores().devices_dao->FindByID(id)->owner_group_id, group);
  // Leaves the message without an owner. The update does not keep the group in that case but makes
  // the caller the owner.
  update.clear_owner();
  update.set_created_by_user_id(bob_.id);
  // A creator and a creation time that differ from the stored ones. The update succeeds and
  // ignores both; the original second and alice are answered.
  update.mutable_created_at()->set_seconds(1);
  absl::StatusOr<user::v1::UpdateDeviceResponse> updated = Update(update, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->device().owner_user_id(), alice_.id);
  EXPECT_EQ(updated->device().created_by_user_id(), alice_.id);
  EXPECT_EQ(updated->device().created_at().seconds(), created->device().created_at().seconds());
  EXPECT_EQ(updated->changed_chasses_size(), 0);
  const model::Device stored = *f_.stores().devices_dao->FindByID(id);
  EXPECT_EQ(stored.owner_group_id, "");
  EXPECT_EQ(stored.owner_user_id, alice_.id);
  // The group's own device list follows when the device leaves it, so the two sides of the link
  // agree.
  EXPECT_THAT(f_.stores().groups_dao->FindByID(group)->device_ids, IsEmpty());

  // Delete: unknown, then the owner's; the device stays findable with its addresses aside.
  absl::StatusOr<user::v1::DeleteDeviceResponse> deleted = Delete("nosuchdevice", alice_.id);
  EXPECT_EQ(deleted.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(deleted.status().message(), "No such device");
  ASSERT_TRUE(Delete(id, alice_.id).ok());
  f_.WaitForReconfigurations();
  const mongo::Document document = StoredDocument(id);
  EXPECT_TRUE(document.Find("deletedAt").has_value());
  // The addresses move to another field, so the soft-deleted record no longer occupies them and a
  // new device can use them.
  EXPECT_FALSE(document.Find("macAddrs").has_value());
  EXPECT_TRUE(document.Find("_originalMacAddrs").has_value());
  const absl::StatusOr<user::v1::FindDeviceResponse> found = Find(id, alice_.id);
  ASSERT_TRUE(found.ok()) << found.status();
  // A find by identifier still answers a deleted device, marked with its deletion time, whereas
  // the listing below leaves it out.
  EXPECT_TRUE(found->device().has_deleted_at());
  user::v1::FindDevicesRequest all;
  EXPECT_EQ(List(all, alice_.id)->devices_size(), 0);
}

TEST_F(DevicesTest, AnUpdateReconfiguresTheDeviceWithItsAgent) {
  const model::Device device = f_.NewDeviceWithAgent("with agent", alice_.id);
  // Built from a fresh read, so the message carries the record as it is now stored, with its
  // agent.
  user::v1::Device update = *model::ToPB(*f_.stores().devices_dao->FindByID(device.id));
  update.set_indicator_led(redfish::v1::ILED_Lit);
  const absl::StatusOr<user::v1::UpdateDeviceResponse> updated = Update(update, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  // The configuration is made after the update has been answered; its reference is not certain to
  // be on the device before this returns.
  f_.WaitForReconfigurations();
  const model::Device stored = *f_.stores().devices_dao->FindByID(device.id);
  EXPECT_EQ(stored.agent_id, device.agent_id);
  // An ASSERT, since the next line looks the configuration up by this identifier and dereferences
  // the result.
  ASSERT_FALSE(stored.config_id.empty());
  // The new configuration has the value just sent, so it was built from the updated device and not
  // from an earlier state.
  EXPECT_EQ(f_.stores().configs_dao->FindByID(stored.config_id)->indicator_led, "Lit");
}

TEST_F(DevicesTest, FindWithRelated) {
  // Outside any chassis, without plans: four empty lists and no chassis or type query.
  const model::Device loose = PutDevice("loose", alice_.id);
  f_.counting().ResetCounts();
  absl::StatusOr<user::v1::FindDeviceResponse> found = Find(loose.id, alice_.id, true);
  ASSERT_TRUE(found.ok()) << found.status();
  // A related part that was asked for is present even when it has nothing in it, and absent when
  // it was not asked for.
  ASSERT_TRUE(found->has_related());
  EXPECT_EQ(found->related().chasses_size() + found->related().chassis_types_size() +
                found->related().facilities_size() + found->related().plans_size(),
            0);
  // With no ancestors there is nothing to search for, so the queries are skipped rather than sent
  // with an empty list of identifiers.
  EXPECT_EQ(f_.counting().chasses->Count("FindAllWhere"), 0);
  EXPECT_EQ(f_.counting().chassis_types->Count("FindAllWhere"), 0);
  EXPECT_FALSE(Find(loose.id, alice_.id, false)->has_related());

  // Two chassis deep, one shared type, facilities root first, plans in order.
  model::ChassisType type;
  type.type = "Rack";
  ASSERT_TRUE(f_.stores().chassis_types_dao->Create(type).ok());
  const model::Facility site = PutFacility(f_, "site", alice_.id);
  // The room lies in the site. With the chassis below, the path is site, room, top, inner, and
  // then the device.
  const model::Facility room = PutFacility(f_, "room", alice_.id, site.id);
  model::Chassis top =
      PutChassis(f_, {.name = "top", .owner_user = alice_.id, .facility = room.id});
  model::Chassis inner =
      PutChassis(f_, {.name = "inner", .owner_user = alice_.id, .parent = top.id});
  // Pointers, so that the loop changes the two chassis themselves and not copies. Both get the
  // same type, which must come back once and not twice.
  for (model::Chassis* chassis : {&top, &inner}) {
    chassis->chassis_type_id = type.id;
    ASSERT_TRUE(f_.stores().chasses_dao->Update(*chassis).ok());
  }
  const std::string plan_a = PutPlan("a");
  const std::string plan_b = PutPlan("b");
  const model::Device deep = PutDevice("deep", alice_.id, [&](model::Device& d) {
    d.chassis_id = inner.id;
    // Listed with the later plan first, so the expected order can only be the device's own and not
    // that of creation.
    d.compatible_plan_ids = {plan_b, plan_a};
  });
  found = Find(deep.id, alice_.id, true);
  ASSERT_TRUE(found.ok()) << found.status();
  // Ancestors run from the outermost to the one that holds the device, for chassis as for
  // facilities. The related chassis have no fixed order and are compared without one.
  EXPECT_THAT(Ids(found->device().ancestor_chassis_ids()), ElementsAre(top.id, inner.id));
  EXPECT_THAT(Ids(found->device().ancestor_facility_ids()), ElementsAre(site.id, room.id));
  EXPECT_THAT(IdsOf(found->related().chasses()), UnorderedElementsAre(top.id, inner.id));
  EXPECT_THAT(IdsOf(found->related().chassis_types()), ElementsAre(type.id));
  EXPECT_THAT(IdsOf(found->related().facilities()), ElementsAre(site.id, room.id));
  EXPECT_THAT(IdsOf(found->related().plans()), ElementsAre(plan_b, plan_a));

  // Over grpc++ with an API key.
  user::v1::FindDeviceRequest request;
  request.set_id(deep.id);
  user::v1::FindDeviceResponse response;
  // The temporary that owns the client context lives until the end of this statement, which covers
  // the blocking call. Keeping the raw pointer any longer would leave it dangling.
  const ::grpc::Status status =
      f_.stub().FindDevice(f_.ClientContextFor(alice_.key).get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.device().name(), "deep");
}

// Side-loaded plans follow the plan reads: their private metadata (Stripe identifiers) goes to
// the administrator alone.
TEST_F(DevicesTest, SideLoadedPlansCarryPrivateMetadataForTheAdministratorOnly) {
  model::Plan plan;
  plan.name = "billed";
  plan.private_metadata.SetPresent();
  // A marker that is easy to find in the JSON text of the answer.
  plan.private_metadata["stripePrice"] = "price_secret";
  ASSERT_TRUE(f_.stores().plans_dao->Create(plan).ok());
  model::User admin;
  // The administrator is recognized by this fixed identifier, so the user has to be stored under
  // it rather than made by NewUser.
  admin.id = model::kAdminUserID;
  admin.username = "admin";
  ASSERT_TRUE(f_.stores().users_dao->Create(admin).ok());
  for (const auto& [caller, sees] :
       {std::pair{alice_.id, false}, std::pair{std::string(model::kAdminUserID), true}}) {
    SCOPED_TRACE(caller);
    // The device belongs to the caller in both rounds. Access to it is thus the same, and the
    // metadata is the one thing that differs; administrators have no general right to read
    // devices, as the access table below shows.
    const model::Device device =
        PutDevice("d", caller, [&](model::Device& d) { d.compatible_plan_ids = {plan.id}; });
    absl::StatusOr<user::v1::FindDeviceResponse> found = Find(device.id, caller, true);
    ASSERT_TRUE(found.ok()) << found.status();
    ASSERT_EQ(found->related().plans_size(), 1);
    EXPECT_EQ(absl::StrContains(found->related().plans(0).private_metadata_json(), "price_secret"),
              sees);
  }
}

TEST_F(DevicesTest, Listings) {
  // Bob owns the group and alice is a member, so what she sees of the group's devices comes from
  // membership.
  const std::string group = f_.NewGroup(bob_.id, {alice_.id});
  const model::Device mine = PutDevice("mine", alice_.id);
  const model::Device grouped =
      PutDevice("grouped", "", [&](model::Device& d) { d.owner_group_id = group; });
  const model::Device bobs = PutDevice("bob's", bob_.id);
  const model::Chassis group_chassis = PutChassis(f_, {.name = "rack", .owner_group = group});
  // Owned by bob but placed in the group's chassis. Alice reads it through the chassis' owner,
  // which is why it is in her list while bob's other device is not.
  const model::Device racked =
      PutDevice("racked", bob_.id, [&](model::Device& d) { d.chassis_id = group_chassis.id; });
  const model::Device gone = PutDevice("gone", alice_.id);
  ASSERT_TRUE(f_.stores().devices_dao->DeleteSoftlyByID(gone.id, alice_.id).ok());

  user::v1::FindDevicesRequest request;
  absl::StatusOr<user::v1::FindDevicesResponse> listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_THAT(IdsOf(listed->devices()), UnorderedElementsAre(mine.id, grouped.id, racked.id));

  // The tag does not narrow the list: the same three devices come back.
  request.mutable_filter()->add_tag_ids("any tag");
  listed = List(request, alice_.id);
  EXPECT_THAT(IdsOf(listed->devices()), UnorderedElementsAre(mine.id, grouped.id, racked.id));

  request.mutable_filter()->set_inherited_owner_group_id(group);
  // Set together with the inherited group, the name has no effect: the two devices of the group
  // are answered although neither is called "mine".
  request.mutable_filter()->set_name("mine");
  listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_THAT(IdsOf(listed->devices()), UnorderedElementsAre(grouped.id, racked.id));
  // Relies on the racked device being second in the list; the grouped one is outside any chassis.
  EXPECT_THAT(Ids(listed->devices(1).ancestor_chassis_ids()), ElementsAre(group_chassis.id));

  request.clear_filter();
  request.mutable_filter()->set_name("mine");
  EXPECT_THAT(IdsOf(List(request, alice_.id)->devices()), ElementsAre(mine.id));
  // The filter works within what the caller may read, so alice's device stays hidden from bob even
  // when he gives its exact name.
  EXPECT_THAT(IdsOf(List(request, bob_.id)->devices()), IsEmpty());

  // {"name": 1}: name, identifier and owners; the ancestry comes out empty.
  request.clear_filter();
  (*request.mutable_projection())["name"] = 1;
  listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->devices_size(), 3);
  for (const user::v1::Device& d : listed->devices()) {
    EXPECT_FALSE(d.name().empty());
    // Owners come along although just the name was asked for.
    EXPECT_TRUE(d.has_owner_user_id() || d.has_owner_group_id());
    // The racked device does have an ancestor chassis, as seen above. Under this projection it is
    // not worked out, while the creator is simply left out.
    EXPECT_EQ(d.ancestor_chassis_ids_size(), 0);
    EXPECT_FALSE(d.has_created_by_user_id() && !d.created_by_user_id().empty());
  }
  request.clear_projection();
  (*request.mutable_projection())["name"] = 0;
  listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_EQ(listed->devices_size(), 3);

  // A vanished owning team fails the whole list of a caller who may read through it; the list
  // of a caller it grants nothing does not read its devices.
  request.clear_projection();
  const std::string team = f_.NewTeam(bob_.id);
  PutDevice("teamed", "", [&](model::Device& d) { d.owner_team_id = team; });
  // Armed before alice's call and still unspent in bob's: her list does not consult the team,
  // because it grants her nothing.
  f_.counting().teams->FailCall("FindByID", 1, dao::ErrNotFound());
  listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_THAT(IdsOf(listed->devices()), UnorderedElementsAre(mine.id, grouped.id, racked.id));
  listed = List(request, bob_.id);
  // Bob's other devices are not returned as a partial list; one unreadable owner fails the whole
  // answer.
  EXPECT_EQ(listed.status().code(), absl::StatusCode::kInternal);
  EXPECT_EQ(listed.status().message(), "not found");
}

// The read rule is applied device by device and then compared, through the same expected set, with
// what the listing returns. The two must agree for each caller, so a change to one of them needs
// the matching change in the other.
TEST_F(DevicesTest, ListingsAnswerWhatTheReadRuleGrantsEachCaller) {
  const std::string group_owner = f_.NewUser("group owner").id;
  const std::string group_member = f_.NewUser("group member").id;
  const std::string team_owner = f_.NewUser("team owner").id;
  const std::string team_member = f_.NewUser("team member").id;
  const std::string removed = f_.NewUser("removed member").id;
  const std::string stranger = f_.NewUser("stranger").id;

  const std::string group = f_.NewGroup(group_owner, {group_member});
  const std::string deleted_group = f_.NewGroup(bob_.id, {group_member});
  const std::string left_group = f_.NewGroup(bob_.id, {removed});
  const std::string team = f_.NewTeam(team_owner, {team_member});
  const std::string owner_only_team = f_.NewTeam(team_owner);
  const model::Device owned = PutDevice("owned", alice_.id);
  const model::Device grouped =
      PutDevice("grouped", "", [&](model::Device& d) { d.owner_group_id = group; });
  const model::Device teamed =
      PutDevice("teamed", "", [&](model::Device& d) { d.owner_team_id = team; });
  const model::Device owner_only =
      PutDevice("owner only", "", [&](model::Device& d) { d.owner_team_id = owner_only_team; });
  const model::Device of_deleted_group = PutDevice(
      "of a deleted group", "", [&](model::Device& d) { d.owner_group_id = deleted_group; });
  const model::Device of_left_group =
      PutDevice("of a left group", "", [&](model::Device& d) { d.owner_group_id = left_group; });
  // Has all three kinds of owner at once, which validation refuses, so it can only be stored
  // through the DAO. Each owner grants access by itself, and the device must appear once in a list
  // even if several do.
  const model::Device both = PutDevice("group and team", bob_.id, [&](model::Device& d) {
    d.owner_group_id = group;
    d.owner_team_id = team;
  });
  // A deleted group still grants its members what it granted; a member taken off a group's
  // list no longer reads through it.
  ASSERT_TRUE(f_.stores().groups_dao->DeleteSoftlyByID(deleted_group, bob_.id).ok());
  absl::StatusOr<model::Group> left = f_.stores().groups_dao->FindByID(left_group);
  ASSERT_TRUE(left.ok()) << left.status();
  // Takes the sole member off, while bob stays the owner. The removed member must end up with
  // nothing and bob must keep the device.
  left->member_user_ids = {};
  left->updated_by_user_id = bob_.id;
  ASSERT_TRUE(f_.stores().groups_dao->Update(*left).ok());
  const std::vector<model::Device> every = {
      owned, grouped, teamed, owner_only, of_deleted_group, of_left_group, both};

  struct Case {
    const char* name;
    std::string caller;
    std::vector<std::string> want;
  };
  // Bob is not the owner user of the first two devices in his row; he reads them as owner of the
  // groups, one of them deleted. The administrator's empty row shows that the role adds nothing
  // here.
  const Case cases[] = {
      {"owner user", alice_.id, {owned.id}},
      {"group owner", group_owner, {grouped.id, both.id}},
      {"group member", group_member, {grouped.id, of_deleted_group.id, both.id}},
      {"team owner", team_owner, {teamed.id, owner_only.id, both.id}},
      {"team member", team_member, {teamed.id, both.id}},
      {"owner of the device and of two groups",
       bob_.id,
       {of_deleted_group.id, of_left_group.id, both.id}},
      {"removed member", removed, {}},
      {"stranger", stranger, {}},
      {"administrator", model::kAdminUserID, {}},
  };
  dao::GroupsDAO& groups = *f_.stores().groups_dao;
  dao::TeamsDAO& teams = *f_.stores().teams_dao;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> readable;
    for (const model::Device& device : every) {
      absl::StatusOr<bool> reads = usergrpcserver::canReadDevice(groups, teams, c.caller, device);
      // An error would otherwise be mistaken for a refusal, and a caller with an empty expected
      // set would pass.
      ASSERT_TRUE(reads.ok()) << reads.status();
      if (*reads) readable.push_back(device.id);
    }
    EXPECT_THAT(readable, ::testing::UnorderedElementsAreArray(c.want));
    const absl::StatusOr<user::v1::FindDevicesResponse> listed = List({}, c.caller);
    ASSERT_TRUE(listed.ok()) << listed.status();
    EXPECT_THAT(IdsOf(listed->devices()), ::testing::UnorderedElementsAreArray(c.want));
  }
}

TEST_F(DevicesTest, ListLooksEachRecordUpOncePerCall) {
  // 1,000 devices owned through 10 groups whose member (not owner) is the caller, in 20
  // top-level chassis that name 2 facilities.
  const model::Facility sites[] = {PutFacility(f_, "site a", bob_.id),
                                   PutFacility(f_, "site b", bob_.id)};
  std::vector<std::string> groups;
  for (int i = 0; i < 10; ++i) groups.push_back(f_.NewGroup(bob_.id, {alice_.id}));
  std::vector<std::string> racks;
  for (int i = 0; i < 20; ++i) {
    // Racks alternate between the two facilities: even numbers go to the first, odd ones to the
    // second.
    racks.push_back(PutChassis(f_, {.name = absl::StrCat("rack", i),
                                    .owner_user = bob_.id,
                                    .facility = sites[i % 2].id})
                        .id);
  }
  const mongo::Collection devices = f_.db().GetCollection("devices");
  // Written directly under the stored field names, which avoids a thousand passes through the DAO.
  // Device i is in rack i % 20 and belongs to group i % 10, so each rack holds 50 devices and each
  // group owns 100.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(devices
                    .InsertOne(mongo::Document{{"_id", absl::StrCat("many-", i)},
                                               {"name", "many"},
                                               {"chassis", racks[i % 20]},
                                               {"ownerGroup", groups[i % 10]},
                                               {"createdAt", absl::Now()},
                                               {"createdBy", bob_.id},
                                               {"updatedAt", absl::Now()},
                                               {"updatedBy", bob_.id}})
                    .ok());
  }
  user::v1::FindDevicesRequest request;
  request.mutable_filter()->set_name("many");
  // Making the racks and groups may have counted lookups too; just the listing is to be measured.
  f_.counting().ResetCounts();
  const absl::StatusOr<user::v1::FindDevicesResponse> listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->devices_size(), 1000);
  // For device 999 the rack is 999 % 20 = 19, and rack 19 is in facility 19 % 2 = 1. This takes
  // the devices to be listed in the order they were inserted.
  EXPECT_THAT(Ids(listed->devices(999).ancestor_chassis_ids()), ElementsAre(racks[19]));
  EXPECT_THAT(Ids(listed->devices(999).ancestor_facility_ids()), ElementsAre(sites[1].id));
  // One lookup for each of the ten groups at most, rather than one for each of the 1,000 devices.
  // It is an upper bound, so answering with fewer reads passes as well.
  EXPECT_LE(f_.counting().groups->Count("FindByID"), 10);
  EXPECT_EQ(f_.counting().teams->Count("FindByID"), 0);
  // The bound is 20 racks plus 2 facilities. Resolving the ancestry separately for each device
  // would take at least 2,000 lookups.
  EXPECT_LE(f_.counting().chasses->Count("FindByID") + f_.counting().facilities->Count("FindByID"),
            22);
}

}  // namespace
}  // namespace vornal::usergrpcservertest
