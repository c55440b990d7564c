// The five chassis operations over grpc++ and in process, against the real stores and the
// real reconfigurer.

#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/model/chassis_type.h"
#include "cmd/api/storage/model/config.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/usergrpcserver/helpers.h"

namespace vornal::usergrpcservertest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Runs create, find, list, update and delete of chassis as two users, alice and bob, and follows
// the effects into related records and device configurations. The small helpers wrap one
// in-process call each, while a few tests use the gRPC stub to cover the wire as well. Changes
// queue reconfigurations that finish later, so the configuration helpers wait for the queue before
// they read. The counting stores record calls and can make a chosen call fail; tests that count
// reset the counters after seeding, so that only the call under test is measured.
class ChassisTest : public ::testing::Test {
 protected:
  ChassisTest() : alice_(f_.NewUser("alice")), bob_(f_.NewUser("bob")) {}

  // Gives a named chassis of type Rack with no owner and no links, which tests then extend. The
  // name may be empty: the update test uses that to provoke a validation error.
  user::v1::Chassis Message(const std::string& name) {
    user::v1::Chassis chassis;
    chassis.set_name(name);
    chassis.set_type(redfish::v1::CT_Rack);
    return chassis;
  }
  // The caller is a user identifier, not a key, since the call goes straight to the service
  // method. Each call gets a fresh request and context, so nothing carries over between two
  // creates.
  absl::StatusOr<user::v1::CreateChassisResponse> Create(const user::v1::Chassis& chassis,
                                                         const std::string& caller) {
    user::v1::CreateChassisRequest request;
    *request.mutable_chassis() = chassis;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().CreateChassis(ctx, request);
  }
  // Sends the whole chassis, and a field left out counts as a change: clearing the owner, for
  // example, gives the chassis a new one. Tests therefore start from a stored or returned chassis
  // and alter single fields.
  absl::StatusOr<user::v1::UpdateChassisResponse> Update(const user::v1::Chassis& chassis,
                                                         const std::string& caller) {
    user::v1::UpdateChassisRequest request;
    *request.mutable_chassis() = chassis;
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().UpdateChassis(ctx, request);
  }
  // Related records are requested only when the last argument is true, so plain lookups exercise
  // the answer without them.
  absl::StatusOr<user::v1::FindChassisResponse> Find(const std::string& id,
                                                     const std::string& caller,
                                                     bool related = false) {
    user::v1::FindChassisRequest request;
    request.set_id(id);
    request.set_include_related(related);
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindChassis(ctx, request);
  }
  absl::StatusOr<user::v1::FindChassesResponse> List(const user::v1::FindChassesRequest& request,
                                                     const std::string& caller) {
    grpc::CallContext ctx = f_.CallAs(caller);
    return f_.service().FindChasses(ctx, request);
  }
  // The chassis that the configuration of `device_id` names, after the queue ran.
  std::string ConfiguredChassis(const std::string& device_id) {
    // The wait has to come before the device is read, because a reconfiguration may still be
    // pending and the device could name no configuration yet, or an earlier one.
    f_.WaitForReconfigurations();
    const absl::StatusOr<model::Device> device = f_.stores().devices_dao->FindByID(device_id);
    // Failures come back as a marker text instead of an assertion, because the helper returns a
    // string. A comparison with a chassis identifier then fails and shows the reason.
    if (!device.ok() || device->config_id.empty()) return "<no configuration>";
    const absl::StatusOr<model::Config> config =
        f_.stores().configs_dao->FindByID(device->config_id);
    return config.ok() ? config->chassis_id : "<no configuration>";
  }
  // Takes the same path as ConfiguredChassis but reads the chassis type. It shows a
  // reconfiguration in which the chassis stays the same and only its type changes.
  std::string ConfiguredChassisType(const std::string& device_id) {
    f_.WaitForReconfigurations();
    const absl::StatusOr<model::Device> device = f_.stores().devices_dao->FindByID(device_id);
    if (!device.ok() || device->config_id.empty()) return "<no configuration>";
    return f_.stores().configs_dao->FindByID(device->config_id)->chassis_type_id;
  }
  // Each call stores a new record, even for a type text used before, so two calls with Rack give
  // two different identifiers.
  std::string NewChassisType(const std::string& type) {
    model::ChassisType chassis_type;
    chassis_type.type = type;
    EXPECT_TRUE(f_.stores().chassis_types_dao->Create(chassis_type).ok());
    return chassis_type.id;
  }

  // Has to stay declared before the two users: members are initialised in declaration order, and
  // both users are created through this fixture.
  testing::UserServiceFixture f_;
  const testing::UserServiceFixture::NewUserResult alice_;
  const testing::UserServiceFixture::NewUserResult bob_;
};

TEST_F(ChassisTest, CreateOverGrpcPointsDevicesAtTheChassisAndReconfiguresThem) {
  const model::Device d1 = f_.NewDeviceWithAgent("d1", alice_.id);
  const model::Device d2 = f_.NewDeviceWithAgent("d2", alice_.id);
  user::v1::CreateChassisRequest request;
  *request.mutable_chassis() = Message("rack");
  // The answer is expected to list changed devices in the order given here, so d1 is checked at
  // index 0.
  request.mutable_chassis()->add_device_ids(d1.id);
  request.mutable_chassis()->add_device_ids(d2.id);
  user::v1::CreateChassisResponse response;
  const ::grpc::Status status =
      f_.stub().CreateChassis(f_.ClientContextFor(alice_.key).get(), request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  const std::string id = response.chassis().id();
  // The request names neither an identifier nor an owner. The service must supply the identifier
  // and make the caller both owner and creator.
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(response.chassis().owner_user_id(), alice_.id);
  EXPECT_EQ(response.chassis().created_by_user_id(), alice_.id);
  ASSERT_EQ(response.changed_devices_size(), 2);
  EXPECT_EQ(response.changed_devices(0).id(), d1.id);
  EXPECT_EQ(response.changed_devices(0).chassis_id(), id);
  EXPECT_EQ(response.changed_devices(1).chassis_id(), id);
  // The answer shows only that the device records changed. This follows the change through the
  // queue into the stored configuration of each device.
  EXPECT_EQ(ConfiguredChassis(d1.id), id);
  EXPECT_EQ(ConfiguredChassis(d2.id), id);

  // Read back over grpc++ too.
  user::v1::FindChassisRequest find;
  find.set_id(id);
  user::v1::FindChassisResponse found;
  ASSERT_TRUE(f_.stub().FindChassis(f_.ClientContextFor(alice_.key).get(), find, &found).ok());
  EXPECT_EQ(found.chassis().name(), "rack");
  // The request did not ask for related records, so the whole message must be absent, not present
  // and empty.
  EXPECT_FALSE(found.has_related());
}

TEST_F(ChassisTest, ACancelledCallsReconfigurationStillRuns) {
  const model::Device device = f_.NewDeviceWithAgent("d", alice_.id);
  user::v1::CreateChassisRequest request;
  *request.mutable_chassis() = Message("rack");
  request.mutable_chassis()->add_device_ids(device.id);
  grpc::CallContext ctx = f_.CallAs(alice_.id);
  // The context is cancelled before the service is called. The create must still succeed, and the
  // queued work must not depend on the caller's context, or the device would keep its old
  // configuration.
  ctx.Cancel(absl::CancelledError("caller went away"));
  const absl::StatusOr<user::v1::CreateChassisResponse> created =
      f_.service().CreateChassis(ctx, request);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_EQ(ConfiguredChassis(device.id), created->chassis().id());
}

TEST_F(ChassisTest, CreateEdges) {
  // An ancestry failure still answers the stored chassis, without ancestry. The parent is
  // looked up twice by validation and once by the link check; the fourth lookup is the climb.
  const model::Chassis parent = PutChassis(f_, {.name = "parent", .owner_user = alice_.id});
  user::v1::Chassis child = Message("child");
  child.set_parent_chassis_id(parent.id);
  // The number 4 is tied to the lookups that create makes. One lookup more or fewer before the
  // climb would move the failure to another step, so a change to that path means changing this
  // number too.
  f_.counting().chasses->FailCall("FindByID", 4);
  absl::StatusOr<user::v1::CreateChassisResponse> created = Create(child, alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  // The child has a parent, so its ancestry would normally hold one identifier. Zero entries
  // together with an ok status show that the failed climb was tolerated.
  EXPECT_EQ(created->chassis().ancestor_chassis_ids_size(), 0);
  EXPECT_TRUE(f_.stores().chasses_dao->FindByID(created->chassis().id()).ok());

  // A caller-given identifier is kept; a taken one fails the insert.
  user::v1::Chassis named = Message("named");
  named.set_id("chosen-chassis-id");
  created = Create(named, alice_.id);
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_EQ(created->chassis().id(), "chosen-chassis-id");
  // The same message is sent a second time, so only the taken identifier can make it fail. The
  // error is reported as internal, not as an invalid argument.
  created = Create(named, alice_.id);
  EXPECT_EQ(created.status().code(), absl::StatusCode::kInternal);

  // The make function fills in an empty request, so a case can also leave the chassis out
  // altogether. The message is matched as a part of the status text, not as the whole.
  struct Case {
    std::string name;
    std::function<void(user::v1::CreateChassisRequest&)> make;
    std::string message;
  };
  const Case bad[] = {
      {"no chassis", [](user::v1::CreateChassisRequest&) {}, "A chassis is required"},
      {"OEM text that is not JSON",
       [this](user::v1::CreateChassisRequest& r) {
         *r.mutable_chassis() = Message("oem");
         r.mutable_chassis()->set_oem_json("{not json");
       },
       ""},
      {"type outside the schema",
       [this](user::v1::CreateChassisRequest& r) {
         *r.mutable_chassis() = Message("odd");
         // Protobuf enums in proto3 are open: a number outside the schema survives in the message.
         // The service therefore has to check the value itself, and 99 must be refused as invalid.
         r.mutable_chassis()->set_type(static_cast<redfish::v1::ChassisType>(99));
       },
       "A valid chassis type is required"},
      {"thermal direction outside the schema",
       [this](user::v1::CreateChassisRequest& r) {
         *r.mutable_chassis() = Message("odd");
         r.mutable_chassis()->set_thermal_direction(static_cast<redfish::v1::ThermalDirection>(42));
       },
       "A valid thermal direction is required"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    user::v1::CreateChassisRequest request;
    c.make(request);
    // Earlier creates in this test were counted too. Resetting for each case makes the zero below
    // mean that this very request never reached the insert.
    f_.counting().ResetCounts();
    grpc::CallContext ctx = f_.CallAs(alice_.id);
    const absl::StatusOr<user::v1::CreateChassisResponse> got =
        f_.service().CreateChassis(ctx, request);
    EXPECT_EQ(got.status().code(), absl::StatusCode::kInvalidArgument) << got.status();
    EXPECT_THAT(std::string(got.status().message()), HasSubstr(c.message));
    EXPECT_EQ(f_.counting().chasses->Count("Create"), 0);
  }
}

TEST_F(ChassisTest, FindWithRelated) {
  // A bare chassis: four empty lists and no list query.
  const model::Chassis bare = PutChassis(f_, {.name = "bare", .owner_user = alice_.id});
  // Reset after the bare chassis is stored, so that the query counts below belong to the find
  // alone.
  f_.counting().ResetCounts();
  absl::StatusOr<user::v1::FindChassisResponse> found = Find(bare.id, alice_.id, true);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_TRUE(found->has_related());
  // Sizes cannot be negative, so a sum of zero proves that all four lists are empty.
  EXPECT_EQ(found->related().chasses_size() + found->related().devices_size() +
                found->related().chassis_types_size() + found->related().facilities_size(),
            0);
  // With no related identifiers to look for, the service must skip the list queries instead of
  // running them with empty conditions.
  EXPECT_EQ(f_.counting().chasses->Count("FindAllWhere") +
                f_.counting().devices->Count("FindAllWhere") +
                f_.counting().chassis_types->Count("FindAllWhere"),
            0);

  // Related chassis types are those of the related chassis only; a related chassis the
  // caller may not read is left out.
  const std::string rack = NewChassisType("Rack");
  const std::string row = NewChassisType("Row");
  const std::string other = NewChassisType("Rack");
  const model::Facility facility = PutFacility(f_, "site", alice_.id);
  model::Chassis top =
      PutChassis(f_, {.name = "top", .owner_user = alice_.id, .facility = facility.id});
  // The type reference and the type text are set apart on purpose: the record referred to has type
  // Row while the chassis itself says Rack. The expected result follows the reference.
  top.chassis_type_id = row;
  top.type = "Rack";
  ASSERT_TRUE(f_.stores().chasses_dao->Update(top).ok());
  model::Chassis middle =
      PutChassis(f_, {.name = "middle", .owner_user = alice_.id, .parent = top.id});
  middle.chassis_type_id = other;  // its own type is not side-loaded
  ASSERT_TRUE(f_.stores().chasses_dao->Update(middle).ok());
  model::Chassis mine =
      PutChassis(f_, {.name = "child", .owner_user = alice_.id, .parent = middle.id});
  mine.chassis_type_id = rack;
  ASSERT_TRUE(f_.stores().chasses_dao->Update(mine).ok());
  const model::Chassis foreign =
      PutChassis(f_, {.name = "foreign", .owner_user = bob_.id, .parent = middle.id});
  const model::Device device = f_.NewDeviceWithAgent("dev", alice_.id);
  // Read again instead of reusing the earlier copy, which was taken before the children were
  // added. Update writes the record it is given, so an old copy could undo what has been stored
  // since.
  model::Chassis stored = *f_.stores().chasses_dao->FindByID(middle.id);
  stored.device_ids = {device.id};
  ASSERT_TRUE(f_.stores().chasses_dao->Update(stored).ok());

  found = Find(middle.id, alice_.id, true);
  ASSERT_TRUE(found.ok()) << found.status();
  // The middle chassis has top as its parent and names no facility itself. Its facility ancestry
  // therefore comes through top, and so does the facility among the related records.
  EXPECT_THAT(Ids(found->chassis().ancestor_chassis_ids()), ElementsAre(top.id));
  EXPECT_THAT(Ids(found->chassis().ancestor_facility_ids()), ElementsAre(facility.id));
  // The relations run both ways: top is the parent and mine is the child. Their types, row and
  // rack, are the ones expected next.
  EXPECT_THAT(IdsOf(found->related().chasses()), UnorderedElementsAre(top.id, mine.id));
  EXPECT_THAT(IdsOf(found->related().chassis_types()), UnorderedElementsAre(row, rack));
  EXPECT_THAT(IdsOf(found->related().devices()), ElementsAre(device.id));
  EXPECT_THAT(IdsOf(found->related().facilities()), ElementsAre(facility.id));
  (void)foreign;
}

TEST_F(ChassisTest, ListProjectionsFiltersAndAccessErrors) {
  const model::Facility facility = PutFacility(f_, "site", alice_.id);
  const model::Chassis top =
      PutChassis(f_, {.name = "top", .owner_user = alice_.id, .facility = facility.id});
  const model::Chassis nested =
      PutChassis(f_, {.name = "nested", .owner_user = alice_.id, .parent = top.id});
  // A list leaves out a chassis the caller may not read without reporting an error, whereas a
  // lookup by identifier is refused. This record must stay out of each list Alice gets below.
  PutChassis(f_, {.name = "bob's", .owner_user = bob_.id});

  // {"name": 1}: name, owners and identifier; the ancestry comes out empty.
  user::v1::FindChassesRequest request;
  (*request.mutable_projection())["name"] = 1;
  absl::StatusOr<user::v1::FindChassesResponse> listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_THAT(IdsOf(listed->chasses()), UnorderedElementsAre(top.id, nested.id));
  for (const user::v1::Chassis& c : listed->chasses()) {
    EXPECT_FALSE(c.name().empty());
    EXPECT_EQ(c.owner_user_id(), alice_.id);
    // The top chassis does have a facility, so its absence shows that the projection was applied
    // and the ancestry had nothing to climb from.
    EXPECT_FALSE(c.has_facility_id());
    EXPECT_EQ(c.ancestor_chassis_ids_size() + c.ancestor_facility_ids_size(), 0);
  }

  // A projection that only leaves fields out keeps working.
  request.clear_projection();
  (*request.mutable_projection())["name"] = 0;
  listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  // Checked before the loop, because a loop over an empty list would pass without testing
  // anything.
  ASSERT_EQ(listed->chasses_size(), 2);
  for (const user::v1::Chassis& c : listed->chasses()) EXPECT_EQ(c.name(), "");

  // Projection names the database would refuse.
  request.clear_projection();
  (*request.mutable_projection())["$where"] = 1;
  // The message repeats the refused field name, so a caller who sends several names can tell which
  // one was wrong.
  EXPECT_EQ(List(request, alice_.id).status().message(), "Invalid projection field: $where");

  // "{{nil}}" parent: the top-level chassis, with their ancestry.
  request.clear_projection();
  // The literal text selects chassis without a parent instead of one with that identifier. The
  // nested chassis has top as its parent and drops out.
  request.mutable_filter()->set_parent_chassis_id("{{nil}}");
  listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_THAT(IdsOf(listed->chasses()), ElementsAre(top.id));
  EXPECT_THAT(Ids(listed->chasses(0).ancestor_facility_ids()), ElementsAre(facility.id));

  // One access check failing fails the whole list.
  const std::string group = f_.NewGroup(bob_.id);
  PutChassis(f_, {.name = "grouped", .owner_group = group});
  request.clear_filter();
  // Armed after the grouped chassis is stored, so the failure hits the list. Access to that
  // chassis depends on its group, and a lookup error must not be taken for a refusal, which would
  // silently shorten the list.
  f_.counting().groups->FailCall("FindByID", 1);
  EXPECT_EQ(List(request, alice_.id).status().code(), absl::StatusCode::kInternal);
}

TEST_F(ChassisTest, ListLooksEachRecordUpOncePerCall) {
  // 1,000 chassis owned through 10 groups whose member (not owner) is the caller, in 10 racks
  // that name one facility.
  const model::Facility facility = PutFacility(f_, "site", bob_.id);
  std::vector<std::string> groups;
  std::vector<std::string> racks;
  for (int i = 0; i < 10; ++i) {
    groups.push_back(f_.NewGroup(bob_.id, {alice_.id}));
    racks.push_back(
        PutChassis(
            f_, {.name = absl::StrCat("rack", i), .owner_user = bob_.id, .facility = facility.id})
            .id);
  }
  // The records are written as raw documents, past the stores and their counters, so the keys must
  // be the stored field names, such as parent and ownerGroup.
  const mongo::Collection chasses = f_.db().GetCollection("chasses");
  for (int i = 0; i < 1000; ++i) {
    // The remainder ties rack and group together: many-13 gets rack 3 and group 3. Each rack and
    // each group is thus shared by 100 chassis, which is what makes repeated lookups show.
    ASSERT_TRUE(chasses
                    .InsertOne(mongo::Document{{"_id", absl::StrCat("many-", i)},
                                               {"name", "many"},
                                               {"type", "Rack"},
                                               {"parent", racks[i % 10]},
                                               {"ownerGroup", groups[i % 10]}})
                    .ok());
  }
  user::v1::FindChassesRequest request;
  // The name filter keeps the ten racks out of the result, so the count below is exactly the
  // inserted 1,000.
  request.mutable_filter()->set_name("many");
  f_.counting().ResetCounts();
  const absl::StatusOr<user::v1::FindChassesResponse> listed = List(request, alice_.id);
  ASSERT_TRUE(listed.ok()) << listed.status();
  EXPECT_EQ(listed->chasses_size(), 1000);
  // Entry 999 must lie in rack 9, which fits many-999 because 999 % 10 is 9. It also shows that
  // shared lookups still give each chassis its own ancestry.
  EXPECT_EQ(listed->chasses(999).ancestor_chassis_ids(0), racks[9]);
  // The limits are the numbers of distinct records: 10 groups, 1 calling user, and 10 racks plus 1
  // facility for the ancestry. A lookup per chassis would reach 1,000 and fail. Fewer lookups are
  // fine, hence the upper bounds.
  EXPECT_LE(f_.counting().groups->Count("FindByID"), 10);
  EXPECT_LE(f_.counting().users->Count("FindByID"), 1);
  EXPECT_LE(f_.counting().chasses->Count("FindByID") + f_.counting().facilities->Count("FindByID"),
            11);
}

TEST_F(ChassisTest, UpdatesCountTheirChangesAndReconfigure) {
  const model::Device d1 = f_.NewDeviceWithAgent("d1", alice_.id);
  const model::Device d2 = f_.NewDeviceWithAgent("d2", alice_.id);
  const model::Facility f1 = PutFacility(f_, "F1", alice_.id);
  const model::Facility f2 = PutFacility(f_, "F2", alice_.id);
  absl::StatusOr<user::v1::CreateChassisResponse> created = [&] {
    user::v1::Chassis chassis = Message("rack");
    chassis.add_device_ids(d1.id);
    chassis.add_device_ids(d2.id);
    chassis.set_facility_id(f1.id);
    return Create(chassis, alice_.id);
  }();
  ASSERT_TRUE(created.ok()) << created.status();
  // Later updates build on the returned chassis, so they carry its identifier and owner, and only
  // the fields altered here differ from what is stored.
  user::v1::Chassis chassis = created->chassis();
  // Lets the work queued by the create finish first, so that the configuration checks further down
  // reflect the updates.
  f_.WaitForReconfigurations();

  // Reordered devices count as changed: both answered; a move F1 -> F2 answers F1 then F2.
  chassis.clear_device_ids();
  chassis.add_device_ids(d2.id);
  chassis.add_device_ids(d1.id);
  chassis.set_facility_id(f2.id);
  absl::StatusOr<user::v1::UpdateChassisResponse> updated = Update(chassis, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_THAT(IdsOf(updated->changed_devices()), UnorderedElementsAre(d1.id, d2.id));
  // This comparison depends on order, unlike the one for devices: the facility left behind comes
  // first and the new one second.
  EXPECT_THAT(IdsOf(updated->changed_facilities()), ElementsAre(f1.id, f2.id));
  EXPECT_THAT(Ids(updated->chassis().ancestor_facility_ids()), ElementsAre(f2.id));

  // A chassis-type change reconfigures the chassis's devices, though none changed.
  const std::string rack_type = NewChassisType("Rack");
  // Taking the last answer as the new base keeps the swapped device order and facility F2. Sending
  // the earlier message again would count as further changes and spoil the zero expected for
  // devices.
  chassis = updated->chassis();
  chassis.set_chassis_type_id(rack_type);
  updated = Update(chassis, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->changed_devices_size(), 0);
  EXPECT_EQ(ConfiguredChassisType(d1.id), rack_type);
  EXPECT_EQ(ConfiguredChassisType(d2.id), rack_type);

  // A group-owned chassis updated without an owner: the caller becomes its owner user and the
  // devices count as changed.
  const std::string group = f_.NewGroup(alice_.id);
  chassis = updated->chassis();
  // The owner is a oneof, so setting the group drops the owner user. After this update the chassis
  // belongs to the group alone.
  chassis.set_owner_group_id(group);
  ASSERT_TRUE(Update(chassis, alice_.id).ok());
  // Clears whichever owner is set and leaves the other fields as they were just stored, so the
  // missing owner is the only difference in this update.
  chassis.clear_owner();
  updated = Update(chassis, alice_.id);
  ASSERT_TRUE(updated.ok()) << updated.status();
  EXPECT_EQ(updated->chassis().owner_user_id(), alice_.id);
  EXPECT_FALSE(updated->chassis().has_owner_group_id());
  EXPECT_EQ(updated->changed_devices_size(), 2);

  // Validation errors are answered before the record is looked up.
  user::v1::Chassis missing = Message("");
  // The message has two faults, an empty name and an unknown identifier, so the first answer shows
  // which check runs first. Once it has a name, only the unknown identifier is left.
  missing.set_id("no-such-chassis");
  EXPECT_EQ(Update(missing, alice_.id).status().message(), "A name is required");
  missing.set_name("named");
  EXPECT_EQ(Update(missing, alice_.id).status().code(), absl::StatusCode::kNotFound);
}

TEST_F(ChassisTest, DeleteRefusalsAndSoftDeletedChassis) {
  const model::Device device = f_.NewDeviceWithAgent("d", alice_.id);
  const model::Chassis parent = PutChassis(f_, {.name = "parent", .owner_user = alice_.id});
  const model::Chassis child = PutChassis(
      f_, {.name = "child", .owner_user = alice_.id, .parent = parent.id, .devices = {device.id}});

  // Capturing starts before the refused calls, because their log lines are checked as well as
  // their statuses.
  std::unique_ptr<log::CapturedLog> log = f_.CaptureLog();
  // Refusals, with their texts and lines.
  absl::StatusOr<user::v1::FindChassisResponse> refused = Find(child.id, bob_.id);
  EXPECT_EQ(refused.status().code(), absl::StatusCode::kPermissionDenied);
  EXPECT_EQ(refused.status().message(), "Unauthorized attempt to access a chassis");
  EXPECT_TRUE(log->Contains(absl::StrCat("msg=\"Unauthorized attempt to access a chassis\"")));
  EXPECT_TRUE(log->Contains(absl::StrCat("user=", bob_.id)));
  // The stored record is sent back unaltered, so the refusal can only come from who is calling and
  // not from a bad field.
  user::v1::Chassis change = *model::ToPB(child);
  EXPECT_EQ(Update(change, bob_.id).status().code(), absl::StatusCode::kPermissionDenied);
  user::v1::DeleteChassisRequest del;
  del.set_id(child.id);
  grpc::CallContext as_bob = f_.CallAs(bob_.id);
  // Delete has its own wording for a refusal, different from the text that find returns, and the
  // test pins both.
  EXPECT_EQ(f_.service().DeleteChassis(as_bob, del).status().message(),
            "You are not authorized to delete this record");

  // Unknown identifiers.
  EXPECT_EQ(Find("no-such-id", alice_.id).status().message(), "not found");
  user::v1::DeleteChassisRequest unknown;
  unknown.set_id("no-such-id");
  grpc::CallContext as_alice = f_.CallAs(alice_.id);
  // An unknown identifier also reads differently here: delete answers that there is no such
  // chassis, while find gives the general not found text.
  EXPECT_EQ(f_.service().DeleteChassis(as_alice, unknown).status().message(), "No such chassis");

  // Delete in a parent: the device without chassis, the parent without the child.
  const absl::StatusOr<user::v1::DeleteChassisResponse> deleted =
      f_.service().DeleteChassis(as_alice, del);
  ASSERT_TRUE(deleted.ok()) << deleted.status();
  ASSERT_EQ(deleted->changed_devices_size(), 1);
  EXPECT_FALSE(deleted->changed_devices(0).has_chassis_id());
  ASSERT_EQ(deleted->changed_chasses_size(), 1);
  EXPECT_EQ(deleted->changed_chasses(0).id(), parent.id);
  // The parent is answered in its state after the change, so its only child is already gone from
  // the list.
  EXPECT_EQ(deleted->changed_chasses(0).child_chassis_ids_size(), 0);
  // Neither the child nor its parent names a facility, so there is none to report as changed.
  EXPECT_EQ(deleted->changed_facilities_size(), 0);

  // The deleted chassis is found by identifier, with its deletion time, and listed nowhere.
  absl::StatusOr<user::v1::FindChassisResponse> found = Find(child.id, alice_.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_TRUE(found->chassis().has_deleted_at());
  const absl::StatusOr<user::v1::FindChassesResponse> listed =
      List(user::v1::FindChassesRequest(), alice_.id);
  ASSERT_TRUE(listed.ok());
  // The parent remains listed, so the missing child is explained by its deletion and not by a list
  // that is empty altogether.
  EXPECT_THAT(IdsOf(listed->chasses()), ElementsAre(parent.id));
}

TEST_F(ChassisTest, NewLinksMustBeWritableByTheCaller) {
  const model::Chassis bobs = PutChassis(f_, {.name = "bob's", .owner_user = bob_.id});
  const model::Facility bobs_site = PutFacility(f_, "bob's site", bob_.id);
  const std::string bobs_group = f_.NewGroup(bob_.id);
  const std::string bobs_team = f_.NewTeam(bob_.id);
  // The link function adds exactly one link to an otherwise valid chassis, so the refusal must
  // come from that link. The wanted text is compared in full and names the kind of record that was
  // refused.
  struct Case {
    std::string name;
    std::function<void(user::v1::Chassis&)> link;
    std::string want;
  };
  const Case cases[] = {
      {"child chassis", [&](user::v1::Chassis& c) { c.add_child_chassis_ids(bobs.id); },
       "Unauthorized attempt to access a chassis"},
      {"parent chassis", [&](user::v1::Chassis& c) { c.set_parent_chassis_id(bobs.id); },
       "Unauthorized attempt to access a chassis"},
      {"facility", [&](user::v1::Chassis& c) { c.set_facility_id(bobs_site.id); },
       "Unauthorized attempt to access a facility"},
      {"owning group", [&](user::v1::Chassis& c) { c.set_owner_group_id(bobs_group); },
       "Unauthorized attempt to access a group"},
      {"owning team", [&](user::v1::Chassis& c) { c.set_owner_team_id(bobs_team); },
       "Unauthorized attempt to access a team"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    user::v1::Chassis chassis = Message(c.name);
    c.link(chassis);
    // The seeding and the earlier cases also touch the counters, so each case starts from zero
    // before its create is judged.
    f_.counting().ResetCounts();
    const absl::StatusOr<user::v1::CreateChassisResponse> got = Create(chassis, alice_.id);
    EXPECT_EQ(got.status().code(), absl::StatusCode::kPermissionDenied);
    EXPECT_EQ(got.status().message(), c.want);
    // The links must be checked before the insert. Otherwise a refused request would leave behind
    // a chassis that points at Bob's records.
    EXPECT_EQ(f_.counting().chasses->Count("Create"), 0);
  }
  // Bob's records are unchanged.
  EXPECT_TRUE(f_.stores().chasses_dao->FindByID(bobs.id)->parent_chassis_id.empty());
  // A facility keeps its own list of chassis, so a link has two sides. An empty list shows that
  // the far side was not written either.
  EXPECT_TRUE(f_.stores().facilities_dao->FindByID(bobs_site.id)->chassis_ids.empty());

  // Naming another user as owner user is allowed; so is keeping a link the chassis has.
  user::v1::Chassis given = Message("given to bob");
  given.set_owner_user_id(bob_.id);
  EXPECT_TRUE(Create(given, alice_.id).ok());
  // Sets up a link that Alice could not make through the service, as the parent case above shows,
  // so the update below starts with it already in place.
  model::Chassis linked =
      PutChassis(f_, {.name = "linked", .owner_user = alice_.id, .parent = bobs.id});
  user::v1::Chassis keep = *model::ToPB(linked);
  // Changes something other than the parent, so that this is a real update in which Bob's chassis
  // is named again but not newly linked.
  keep.set_description("renamed, same parent");
  const absl::StatusOr<user::v1::UpdateChassisResponse> kept = Update(keep, alice_.id);
  EXPECT_TRUE(kept.ok()) << kept.status();
}

}  // namespace
}  // namespace vornal::usergrpcservertest
