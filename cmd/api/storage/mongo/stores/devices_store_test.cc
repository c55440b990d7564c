/*
 * Exercises the device store against a database holding a small fixed set of users, groups,
 * chassis, HATs and other records. Most tests write through the store and then read the raw
 * documents back, so that the stored keys are checked and not just the decoded model. Refused
 * writes are checked by comparing snapshots of the five collections the store writes. Where a test
 * needs a state the store would not produce, or a change by someone else, it writes to the
 * collection directly. ReservationTest adds a tree of tainted and clean chassis for the claim
 * tests.
 */
#include "cmd/api/storage/mongo/stores/devices_store.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/error.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "pkg/log/captured_log.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Seeds the records that test devices refer to. Identifiers such as "missing" are deliberately not
// stored, so that a reference to them dangles.
class DevicesStoreTest : public StoreTest {
 protected:
  // The bare records exist only so that the store's reference check finds them; their other fields
  // do not matter to the tests.
  DevicesStoreTest() {
    for (const char* user : {"u1", "u2", "u3"}) Put("users", user);
    for (const char* group : {"g1", "g2"}) Put("groups", group);
    Put("teams", "t1");
    for (const char* hat : {"h1", "h2"}) Put("hats", hat);
    for (const char* plan : {"p1", "p2"}) Put("plans", plan);
    Put("configs", "cfg1");
    Put("deviceTypes", "dt1");
    Put("fanProfiles", "fp1");
    Put("netbootProfiles", "nb1");
    Put("tags", "tag1");
    // Three chassis for the three owner cases: none at all, a user ("u3") and a group ("g2"). None
    // of them is owned by "u1", the default creator, so a copied owner can be told from a
    // defaulted one.
    Put("chasses", "unowned");
    Put("chasses", "by_user", Document{{"ownerUser", "u3"}});
    Put("chasses", "by_group", Document{{"ownerGroup", "g2"}});
  }

  // Leaves the identifier empty for Create to fill. With no owner set, a device made from this
  // ends up owned by its creator, "u1".
  static model::Device NewDevice(const std::string& name) {
    model::Device device;
    device.name = name;
    device.created_by_user_id = "u1";
    device.updated_by_user_id = "u1";
    return device;
  }

  // Takes the device by value and returns the copy that Create completed, with its identifier,
  // owner and times. It uses EXPECT because gtest's ASSERT macros need a function that returns
  // void.
  model::Device MustCreate(model::Device device) {
    const absl::Status status = store_->Create(device);
    EXPECT_TRUE(status.ok()) << status;
    return device;
  }

  // Keeps the order of the listing, so callers can check either the order or just the set.
  static std::vector<std::string> IdsOf(const std::vector<model::Device>& devices) {
    std::vector<std::string> ids;
    for (const model::Device& device : devices) ids.push_back(device.id);
    return ids;
  }

  // Covers the device collection and the four that hold the other sides of its relations. Equal
  // text before and after a call shows that the call wrote to none of them.
  std::string All() const { return Snapshot({"devices", "chasses", "groups", "hats", "teams"}); }

  // Initialised after the base class has set up db_ and before the constructor body runs, so the
  // indexes exist before the first record is seeded.
  std::unique_ptr<MongoDevicesDAO> store_ = NewDevicesDAO(*db_);
};

// Checks the order of the owner rules in Create: the creator is filled in when no owner is sent,
// and the chassis then overrides whatever is there, even with nothing.
TEST_F(DevicesStoreTest, CreateTakesTheOwnerOfItsChassis) {
  struct Case {
    const char* name;
    std::string chassis, group, user;
    std::string want_group, want_user;
  };
  // In the second case the creator "u1" is filled in first and then wiped by the chassis without
  // an owner. In the third, group "g1" is dropped and user "u3" taken over. The fourth goes the
  // other way, from user "u2" to group "g2".
  const Case cases[] = {
      {"no owner, no chassis", "", "", "", "", "u1"},
      {"chassis without owner", "unowned", "", "", "", ""},
      {"own group, chassis owned by a user", "by_user", "g1", "", "", "u3"},
      {"chassis owned by a group", "by_group", "", "u2", "g2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Device device = NewDevice(c.name);
    device.chassis_id = c.chassis;
    device.owner_group_id = c.group;
    device.owner_user_id = c.user;
    device = MustCreate(std::move(device));
    // Both the caller's copy and the stored document are checked, since Create changes the one and
    // writes the other.
    EXPECT_EQ(device.owner_group_id, c.want_group);
    EXPECT_EQ(device.owner_user_id, c.want_user);
    EXPECT_EQ(Text("devices", device.id, "ownerGroup"), c.want_group);
    EXPECT_EQ(Text("devices", device.id, "ownerUser"), c.want_user);
    if (!c.chassis.empty()) {
      const std::vector<std::string> listed = Texts("chasses", c.chassis, "devices");
      EXPECT_NE(std::find(listed.begin(), listed.end(), device.id), listed.end());
    }
  }
  // Only the last case ends with group "g2". Group "g1" was replaced before the insert, so the
  // device was never added to its list.
  EXPECT_THAT(Texts("groups", "g2", "devices"), ::testing::SizeIs(1));
  EXPECT_THAT(Texts("groups", "g1", "devices"), IsEmpty()) << "the chassis's owner replaced g1";
}

// Interface names such as "eth0.100" and OEM objects inside lists are stored as they are,
// which MongoDB accepts from 5.0 on.
TEST_F(DevicesStoreTest, KeysHoldingDotsSurviveCreateAndUpdate) {
  // One dotted key sits directly in a map, the other in an object inside a list, because the two
  // reach the encoder at different depths.
  model::Device device = NewDevice("vlan");
  device.ipv4_addr_by_interface = {{"eth0.100", "10.0.0.2"}};
  device.oem = {{"slots", nlohmann::json::parse(R"([{"vendor.id": 1}])")}};
  device = MustCreate(std::move(device));
  // The update changes the value of one dotted key and adds a second, so that both replacing and
  // adding are covered.
  device.ipv4_addr_by_interface = {{"eth0.100", "10.0.0.3"}, {"eth0.200", "10.0.1.2"}};
  device.oem = {{"slots", nlohmann::json::parse(R"([{"vendor.id": 2, "fw.rev": "b"}])")}};
  const absl::Status updated = store_->Update(device);
  ASSERT_TRUE(updated.ok()) << updated;
  const absl::StatusOr<model::Device> read = store_->FindByID(device.id);
  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(read->ipv4_addr_by_interface, device.ipv4_addr_by_interface);
  EXPECT_EQ(read->oem, device.oem);
  const std::optional<Document> stored = Get("devices", device.id);
  ASSERT_TRUE(stored.has_value());
  // Looks the key up in the raw document by its literal name. Reading through the model alone
  // would not notice an encoding that altered the dots and restored them on decoding.
  EXPECT_EQ(stored->view().Find("ipv4AddrByInterface")->AsDocument()->Find("eth0.200")->AsString(),
            "10.0.1.2");
}

// Each case breaks a single reference, once on a new device and once on a stored one, and expects
// not-found with no trace of the write.
TEST_F(DevicesStoreTest, DanglingReferencesRefuseTheWriteAndWriteNothing) {
  const model::Device stored = MustCreate(NewDevice("stored"));
  struct Case {
    const char* name;
    void (*dangle)(model::Device&);
  };
  const Case cases[] = {
      {"chassis", [](model::Device& d) { d.chassis_id = "missing"; }},
      {"config", [](model::Device& d) { d.config_id = "missing"; }},
      {"device type", [](model::Device& d) { d.device_type_id = "missing"; }},
      {"fan profile", [](model::Device& d) { d.fan_profile_id = "missing"; }},
      {"hat", [](model::Device& d) { d.hat_id = "missing"; }},
      {"netboot profile", [](model::Device& d) { d.netboot_profile_id = "missing"; }},
      {"owner group", [](model::Device& d) { d.owner_group_id = "missing"; }},
      {"owner team", [](model::Device& d) { d.owner_team_id = "missing"; }},
      {"owner user", [](model::Device& d) { d.owner_user_id = "missing"; }},
      {"compatible plan",
       [](model::Device& d) {
         // The first plan exists and the second does not, so a check that stopped at the first
         // entry would pass this by mistake.
         d.compatible_plan_ids = {"p1", "missing"};
       }},
      {"tag", [](model::Device& d) { d.tag_ids = {"missing"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = All();
    // The new device also carries valid references to a HAT and a group. If the check ran after
    // the upkeep began, the snapshot would show a link in "h1" or "g1".
    model::Device created = NewDevice("new");
    created.config_id = "cfg1";
    created.device_type_id = "dt1";
    created.hat_id = "h1";
    created.owner_group_id = "g1";
    c.dangle(created);
    EXPECT_TRUE(IsContractNotFound(store_->Create(created)));
    model::Device updated = stored;
    c.dangle(updated);
    EXPECT_TRUE(IsContractNotFound(store_->Update(updated)));
    EXPECT_EQ(All(), before);
  }
}

// With no chassis given, the group and team sent by the caller are kept, and each of the three
// related records must name the device.
TEST_F(DevicesStoreTest, CreateKeepsTheOtherSides) {
  model::Device device = NewDevice("d");
  device.hat_id = "h1";
  device.owner_group_id = "g1";
  device.owner_team_id = "t1";
  device.oem["vendor.com"] = nlohmann::json{{"x.y", 1}};
  device = MustCreate(std::move(device));
  EXPECT_EQ(Text("hats", "h1", "device"), device.id);
  // Unlike a chassis's, a device's OEM keys are stored as they are.
  ASSERT_TRUE(Get("devices", device.id)->Find("oem")->AsDocument()->Has("vendor.com"));
  EXPECT_EQ(store_->FindByID(device.id)->oem["vendor.com"]["x.y"], 1);
  // The related record is stamped with the device's creator, which shows that the upkeep is
  // attributed to the user and not left blank.
  EXPECT_EQ(Text("hats", "h1", "updatedBy"), "u1");
  EXPECT_THAT(Texts("groups", "g1", "devices"), ElementsAre(device.id));
  EXPECT_THAT(Texts("teams", "t1", "devices"), ElementsAre(device.id));
}

// Walks one device through three updates: nothing changed, moved to another chassis and HAT, then
// taken out of both.
TEST_F(DevicesStoreTest, MovingADeviceMovesItsReferencesAndOwners) {
  Put("chasses", "other", Document{{"ownerGroup", "g1"}});
  model::Device device = NewDevice("d");
  device.chassis_id = "by_group";
  device.hat_id = "h1";
  device = MustCreate(std::move(device));
  ASSERT_EQ(device.owner_group_id, "g2");

  // Nothing changed: no other collection is touched.
  const std::string others = Snapshot({"chasses", "groups", "hats", "teams"});
  // The snapshot includes the "updatedBy" and time stamps of the related records, so even a
  // rewrite with the same list would show up.
  ASSERT_TRUE(store_->Update(device).ok());
  EXPECT_EQ(Snapshot({"chasses", "groups", "hats", "teams"}), others);

  // The caller's copy still says group "g2" here. The move to "other", owned by "g1", has to
  // replace that and also move the device from one group's list to the other's.
  device.chassis_id = "other";
  device.hat_id = "h2";
  // A different user than the creator, so the stamp on the new chassis can be traced to this
  // update.
  device.updated_by_user_id = "u2";
  ASSERT_TRUE(store_->Update(device).ok());
  EXPECT_EQ(device.owner_group_id, "g1") << "the new chassis's owner";
  EXPECT_THAT(Texts("chasses", "by_group", "devices"), IsEmpty());
  EXPECT_THAT(Texts("chasses", "other", "devices"), ElementsAre(device.id));
  EXPECT_EQ(Text("chasses", "other", "updatedBy"), "u2");
  EXPECT_THAT(Texts("groups", "g2", "devices"), IsEmpty());
  EXPECT_THAT(Texts("groups", "g1", "devices"), ElementsAre(device.id));
  EXPECT_FALSE(Get("hats", "h1").has_value()) << "a replaced HAT is deleted";
  EXPECT_EQ(Text("hats", "h2", "device"), device.id);

  // Taken out of its chassis, it keeps the owner the caller sends; dropping the HAT deletes it.
  device.chassis_id.clear();
  // An empty HAT takes the other branch of the upkeep: nothing new is linked, and the old HAT is
  // still deleted.
  device.hat_id.clear();
  device.owner_group_id.clear();
  device.owner_user_id = "u3";
  ASSERT_TRUE(store_->Update(device).ok());
  EXPECT_THAT(Texts("chasses", "other", "devices"), IsEmpty());
  EXPECT_THAT(Texts("groups", "g1", "devices"), IsEmpty());
  EXPECT_EQ(Text("devices", device.id, "ownerUser"), "u3");
  EXPECT_FALSE(Get("hats", "h2").has_value());

  device.hat_id = "h1";  // no longer stored: the reference check refuses it
  EXPECT_TRUE(IsContractNotFound(store_->Update(device)));
}

// Follows the addresses "aa" and "bb" through their life: held by one device, refused to others,
// set aside by the delete and then reused.
TEST_F(DevicesStoreTest, MacAddressesAreUniqueAndFreedByTheDelete) {
  model::Device first = NewDevice("first");
  first.mac_addrs = {"aa", "bb"};
  first.serial_number = "s1";
  first.agent_id = "agent1";
  first = MustCreate(std::move(first));

  struct Case {
    const char* name;
    std::vector<std::string> macs;
    bool refused;
  };
  // The first case shares one of two addresses, which is enough to be refused. The last two both
  // have no addresses and both succeed, which the partial filter of the unique index makes
  // possible.
  const Case cases[] = {
      {"one address taken", {"cc", "bb"}, true},
      {"all free", {"cc"}, false},
      {"none", {}, false},
      {"none again", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Device device = NewDevice(c.name);
    device.mac_addrs = c.macs;
    const absl::Status status = store_->Create(device);
    EXPECT_EQ(!status.ok(), c.refused) << status;
    if (c.refused) {
      EXPECT_TRUE(IsDuplicateKeyError(status)) << status;
      // The identifier is set before the insert, so it can be used here to show that the refused
      // document was not stored.
      EXPECT_FALSE(Get("devices", device.id).has_value());
    }
  }

  // One unknown address and the device's second one: any of the given addresses may match, at any
  // position in the list.
  absl::StatusOr<model::Device> by_mac = store_->FindByMacAddr({"zz", "bb"});
  ASSERT_TRUE(by_mac.ok()) << by_mac.status();
  EXPECT_EQ(by_mac->id, first.id);
  EXPECT_EQ(by_mac->name, "first") << "the whole device";
  // An empty list is answered as not-found; it does not match devices without addresses.
  EXPECT_TRUE(IsContractNotFound(store_->FindByMacAddr({}).status()));
  EXPECT_TRUE(IsContractNotFound(store_->FindByMacAddr({"zz"}).status()));

  // Deleted twice: the second delete keeps what the first put aside.
  ASSERT_TRUE(store_->DeleteSoftlyByID(first.id, "u2").ok());
  // By now the record has no addresses or serial number, so saving them again would overwrite the
  // real ones with nothing. The second user still becomes "deletedBy".
  ASSERT_TRUE(store_->DeleteSoftlyByID(first.id, "u3").ok());
  EXPECT_FALSE(Has("devices", first.id, "macAddrs"));
  EXPECT_FALSE(Has("devices", first.id, "serialNumber"));
  EXPECT_THAT(Texts("devices", first.id, "_originalMacAddrs"), ElementsAre("aa", "bb"));
  EXPECT_EQ(Text("devices", first.id, "_originalSerialNumber"), "s1");
  EXPECT_EQ(Text("devices", first.id, "deletedBy"), "u3");

  // Its addresses and serial number are free again, also for a device deleted after it.
  model::Device reuse = NewDevice("reuse");
  // The same values go through a second holder and a second delete, which shows that the values
  // set aside take no part in the uniqueness.
  reuse.mac_addrs = {"aa", "bb"};
  reuse.serial_number = "s1";
  reuse = MustCreate(std::move(reuse));
  ASSERT_TRUE(store_->DeleteSoftlyByID(reuse.id, "u1").ok());
  model::Device third = NewDevice("third");
  third.mac_addrs = {"aa"};
  third = MustCreate(std::move(third));

  // Three devices have held "aa" by now, and only the third is live. The lookup by address skips
  // the deleted two, while the lookups by identifier and by agent still find the first.
  EXPECT_EQ(store_->FindByMacAddr({"aa"})->id, third.id) << "deleted devices are not found";
  EXPECT_EQ(store_->FindByID(first.id)->id, first.id);
  EXPECT_EQ(store_->FindByAgentID("agent1")->id, first.id) << "deleted ones too";
  // Two devices had this serial number, and both deletes removed the key from the document.
  EXPECT_TRUE(IsContractNotFound(store_->FindBySerialNumber("s1").status()));
  dao::DeviceFilter by_mac_filter;
  by_mac_filter.mac_addr = "aa";
  EXPECT_THAT(IdsOf(*store_->FindAllWhere(by_mac_filter, {})), ElementsAre(third.id));
}

// The device with the address exists, so a not-found here can only come from the failed pipeline.
TEST_F(DevicesStoreTest, AFailedAggregationIsLoggedAndAnsweredAsNotFound) {
  model::Device device = NewDevice("d");
  device.mac_addrs = {"aa"};
  device = MustCreate(std::move(device));
  // Created before the failing call so that the log line written during it is captured.
  log::CapturedLog captured;
  FailNext(
      Document{{"command", "aggregate"}, {"code", 2}, {"times", 1}, {"collection", "devices"}});
  const absl::Status status = store_->FindByMacAddr({"aa"}).status();
  // Cleared before the checks, so a leftover failure rule cannot disturb later calls.
  ClearFailures("aggregate");
  EXPECT_TRUE(IsContractNotFound(status));
  EXPECT_TRUE(captured.Contains(
      "Failed running aggregation pipeline to find a device by one of mac addrs"));
}

// Links a device to one record of each kind and checks that the delete unlinks or removes each of
// them.
TEST_F(DevicesStoreTest, DeleteUndoesTheReferenceSetsAndDeletesTheHat) {
  model::Device device = NewDevice("d");
  device.chassis_id = "unowned";
  device.hat_id = "h1";
  device = MustCreate(std::move(device));
  // Group and team are set by an update, not at creation: entering the chassis without an owner
  // would have cleared them. The chassis does not change here, so the owners sent are kept.
  device.owner_group_id = "g1";
  device.owner_team_id = "t1";
  ASSERT_TRUE(store_->Update(device).ok());
  ASSERT_THAT(Texts("groups", "g1", "devices"), ElementsAre(device.id));

  ASSERT_TRUE(store_->DeleteSoftlyByID(device.id, "u2").ok());
  EXPECT_THAT(Texts("chasses", "unowned", "devices"), IsEmpty());
  EXPECT_EQ(Text("chasses", "unowned", "updatedBy"), "u2");
  EXPECT_FALSE(Get("hats", "h1").has_value());
  EXPECT_THAT(Texts("groups", "g1", "devices"), IsEmpty());
  EXPECT_THAT(Texts("teams", "t1", "devices"), IsEmpty());
  // The deleted record still says where the device was, although the chassis no longer lists it
  // and the HAT is gone.
  EXPECT_EQ(Text("devices", device.id, "chassis"), "unowned") << "the device keeps its keys";
  EXPECT_EQ(Text("devices", device.id, "hat"), "h1");
  // The two reads differ on purpose: listings leave deleted devices out, while the lookup by
  // identifier finds them.
  EXPECT_THAT(IdsOf(*store_->FindAllWhere({}, {})), IsEmpty());
  EXPECT_TRUE(store_->FindByID(device.id)->deleted_at.has_value());
  EXPECT_TRUE(IsContractNotFound(store_->DeleteSoftlyByID("nosuchdevice00000000", "u1")));
}

// The delete works in the order device, chassis, HAT, group, team. Failing the group step shows
// what is done before it and what is not done after it.
TEST_F(DevicesStoreTest, AFailureMidwayLeavesTheEarlierStepsAndReturnsTheError) {
  model::Device device = NewDevice("d");
  device.chassis_id = "unowned";
  device = MustCreate(std::move(device));
  device.owner_group_id = "g1";
  device.owner_team_id = "t1";
  ASSERT_TRUE(store_->Update(device).ok());

  // Limited to one update on "groups", so the updates of the device and the chassis before it go
  // through.
  FailNext(Document{{"command", "update"}, {"code", 2}, {"times", 1}, {"collection", "groups"}});
  const absl::Status status = store_->DeleteSoftlyByID(device.id, "u2");
  ClearFailures("update");
  EXPECT_FALSE(status.ok());
  // A database error has to stay distinguishable from a device that does not exist.
  EXPECT_FALSE(dao::IsErrNotFound(status));
  EXPECT_TRUE(Has("devices", device.id, "deletedAt")) << "the device stays deleted";
  EXPECT_THAT(Texts("chasses", "unowned", "devices"), IsEmpty()) << "earlier steps stay";
  EXPECT_THAT(Texts("groups", "g1", "devices"), ElementsAre(device.id));
  EXPECT_THAT(Texts("teams", "t1", "devices"), ElementsAre(device.id)) << "later steps not run";
}

// Arranges one device per source and one overlap, and checks the order, the single mention and the
// reach of the projection.
TEST_F(DevicesStoreTest, FindAllForGroupListsOwnedDevicesThenThoseOfItsChassisOnce) {
  // A group with neither devices nor chassis gives an empty list and no error.
  EXPECT_THAT(IdsOf(*store_->FindAllForGroup("g1", {})), IsEmpty());

  model::Device owned = NewDevice("owned");
  owned.owner_group_id = "g2";
  owned = MustCreate(std::move(owned));
  model::Device in_chassis = NewDevice("in chassis");
  // Created in the chassis of "g2", the device takes "g2" as its owner. The direct write below
  // changes that, so that only the chassis still leads to it.
  in_chassis.chassis_id = "by_group";
  in_chassis = MustCreate(std::move(in_chassis));
  // Listed by the group's chassis only, under an owner of its own.
  ASSERT_TRUE(db_->GetCollection("devices")
                  .UpdateOne(Document{{"_id", in_chassis.id}},
                             Document{{"$set", Document{{"ownerGroup", "g1"}}}})
                  .ok());
  // Owned by the group directly and listed by its chassis: once.
  ASSERT_TRUE(db_->GetCollection("chasses")
                  .UpdateOne(Document{{"_id", "by_group"}},
                             Document{{"$addToSet", Document{{"devices", owned.id}}}})
                  .ok());

  // Projecting to the name separates the two sources: the owned device comes back without its
  // group, and the device from the chassis comes back with it.
  absl::StatusOr<std::vector<model::Device>> found = store_->FindAllForGroup("g2", {{"name", 1}});
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_THAT(IdsOf(*found), ElementsAre(owned.id, in_chassis.id));
  EXPECT_EQ((*found)[0].owner_group_id, "") << "the projection applies to the owned devices";
  EXPECT_EQ((*found)[1].owner_group_id, "g1") << "the chassis's devices are whole";

  ASSERT_TRUE(db_->GetCollection("chasses")
                  .UpdateOne(Document{{"_id", "by_group"}},
                             Document{{"$addToSet", Document{{"devices", "vanished"}}}})
                  .ok());
  // One listed identifier without a record fails the whole listing.
  EXPECT_TRUE(IsContractNotFound(store_->FindAllForGroup("g2", {}).status()));
}

// A page of a listing read in batches ends at its count or at the record that reaches its
// byte bound, whichever comes first, says which, and goes on after the identifier it is given.
TEST_F(DevicesStoreTest, PagesEndAtTheirCountOrTheirBytes) {
  // The names all have the same length, "dev-00" to "dev-09", so the records weigh the same and
  // byte bounds can be written as multiples of one record.
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(MustCreate(NewDevice(absl::StrCat("dev-0", i))).id);
  // Pages run in identifier order, which need not be the order of creation.
  std::sort(ids.begin(), ids.end());
  dao::PageRead read;
  dao::DeviceFilter first;
  first.limit = 1;
  first.page_read = &read;
  ASSERT_TRUE(store_->FindAllWhere(first, {}).ok());
  // A page of one record gives the weight of a record, from which the bounds of the cases are
  // calculated.
  const std::int64_t one = read.bytes;
  ASSERT_GT(one, 0);

  struct Case {
    const char* name;
    std::optional<std::string> after_id;
    std::int64_t limit;
    std::int64_t limit_bytes;
    std::int64_t record_bytes;
    std::vector<std::string> want;
    bool ended_by_bytes;
  };
  const std::vector<std::string> all = ids;
  // Takes a start and a count, not a start and an end: slice(8, 2) is the ninth and tenth
  // identifier.
  auto slice = [&](std::size_t from, std::size_t n) {
    return std::vector<std::string>(all.begin() + from, all.begin() + from + n);
  };
  // The record that reaches the bound is still part of the page. With a bound of 3 * one - 1, two
  // records weigh less than that, so a third is taken and ends the page. A bound of one byte still
  // gives one record, so a reader always moves forward. After all[7] the two records at positions
  // 8 and 9 remain, and neither limit ends the page.
  const Case cases[] = {
      {"count only", std::nullopt, 4, 0, 0, slice(0, 4), false},
      {"bytes first", std::nullopt, 100, 3 * one, 0, slice(0, 3), true},
      {"bytes first, weight known", std::nullopt, 100, 5 * one, one, slice(0, 5), true},
      {"bytes between two records", std::nullopt, 100, 3 * one - 1, 0, slice(0, 3), true},
      {"count first", std::nullopt, 2, 3 * one, 0, slice(0, 2), false},
      {"one byte: one record", std::nullopt, 100, 1, 0, slice(0, 1), true},
      {"the rest", all[7], 100, 100 * one, 0, slice(8, 2), false},
      {"the rest, weight known", all[1], 100, 100 * one, one, slice(2, 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dao::DeviceFilter filter;
    filter.after_id = c.after_id;
    filter.limit = c.limit;
    filter.limit_bytes = c.limit_bytes;
    filter.record_bytes = c.record_bytes;
    // The same object is used for all pages, so each call has to set both of its fields afresh.
    filter.page_read = &read;
    const absl::StatusOr<std::vector<model::Device>> page = store_->FindAllWhere(filter, {});
    ASSERT_TRUE(page.ok()) << page.status();
    EXPECT_EQ(IdsOf(*page), c.want);
    EXPECT_EQ(read.ended_by_bytes, c.ended_by_bytes);
    // Holds because all records weigh the same: three records must report exactly three times the
    // weight measured above.
    EXPECT_EQ(read.bytes, one * static_cast<std::int64_t>(c.want.size()));
  }
}

// Creators and owners are crossed so that a mix-up shows: `b` is created by "u2" and owned by
// "u3", and `c` the other way round. `a` belongs to its creator "u1", and the last two belong to a
// group and a team with no owner user.
TEST_F(DevicesStoreTest, FiltersTranslateTermByTerm) {
  model::Device a = NewDevice("a");
  a.mac_addrs = {"aa"};
  a.serial_number = "s";
  a = MustCreate(std::move(a));
  model::Device b = NewDevice("b");
  b.created_by_user_id = "u2";
  b.owner_user_id = "u3";
  b = MustCreate(std::move(b));
  model::Device c = NewDevice("c");
  c.created_by_user_id = "u3";
  c.owner_user_id = "u2";
  c = MustCreate(std::move(c));
  model::Device grouped = NewDevice("grouped");
  grouped.owner_group_id = "g1";
  grouped = MustCreate(std::move(grouped));
  model::Device teamed = NewDevice("teamed");
  teamed.owner_team_id = "t1";
  teamed = MustCreate(std::move(teamed));
  auto readers = [](std::string user, std::vector<std::string> groups,
                    std::vector<std::string> teams) {
    return dao::DeviceReaders{std::move(user), std::move(groups), std::move(teams)};
  };

  struct Case {
    const char* name;
    dao::DeviceFilter filter;
    std::vector<std::string> want;
  };
  // Builds a filter with a single change, so that each case shows just the term it tests.
  auto with = [](auto set) {
    dao::DeviceFilter filter;
    set(filter);
    return filter;
  };
  // The expected lists follow from the five devices. For "u2" as creator or owner, `b` matches as
  // creator and `c` as owner. For "{{nil}}" as an address or serial number, all but `a` match,
  // since `a` is the one device that has them.
  const std::vector<Case> cases = {
      {"empty", {}, {a.id, b.id, c.id, grouped.id, teamed.id}},
      {"mac nil",
       with([](auto& f) { f.mac_addr = "{{nil}}"; }),
       {b.id, c.id, grouped.id, teamed.id}},
      {"mac", with([](auto& f) { f.mac_addr = "aa"; }), {a.id}},
      {"creator or owner",
       with([](auto& f) { f.created_by_or_owner_user_id = "u2"; }),
       {b.id, c.id}},
      {"empty ids", with([](auto& f) { f.ids = {}; }), {a.id, b.id, c.id, grouped.id, teamed.id}},
      {"ids",
       with([&a, &c](auto& f) {
         // Two identifiers select two devices, in contrast to the empty list in the case before,
         // which narrows nothing.
         f.ids = {a.id, c.id};
       }),
       {a.id, c.id}},
      {"serial nil",
       with([](auto& f) { f.serial_number = "{{nil}}"; }),
       {b.id, c.id, grouped.id, teamed.id}},
      {"inherited group and tags set nothing",
       with([](auto& f) {
         // FindAllWhere does not read these two terms, so all five devices are expected.
         f.inherited_owner_group_id = "g1";
         f.tag_ids = {"tag1"};
       }),
       {a.id, b.id, c.id, grouped.id, teamed.id}},
      // The owner user, not the creator.
      {"readers: the owner user",
       with([&](auto& f) { f.readers = readers("u2", {}, {}); }),
       {c.id}},
      {"readers: a group",
       with([&](auto& f) {
         // Group "g2" owns no device here; one matching group out of the list is enough.
         f.readers = readers("u9", {"g2", "g1"}, {});
       }),
       {grouped.id}},
      {"readers: a team",
       with([&](auto& f) { f.readers = readers("u9", {}, {"t1"}); }),
       {teamed.id}},
      {"readers: each owner kind",
       with([&](auto& f) { f.readers = readers("u3", {"g1"}, {"t1"}); }),
       {b.id, grouped.id, teamed.id}},
      {"readers beside another condition",
       with([&](auto& f) {
         // The readers alone admit `b`, `grouped` and `teamed`, and the other term admits `b` and
         // `c`. Only `b` is in both. Each term is an "$or" of its own, so this also shows that
         // neither replaces the other.
         f.readers = readers("u3", {"g1"}, {"t1"});
         f.created_by_or_owner_user_id = "u2";
       }),
       {b.id}},
      {"readers of nothing", with([&](auto& f) { f.readers = readers("u9", {}, {}); }), {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    absl::StatusOr<std::vector<model::Device>> found = store_->FindAllWhere(tc.filter, {});
    ASSERT_TRUE(found.ok()) << found.status();
    // Compared without regard to order, since the cases are about which devices match.
    EXPECT_THAT(IdsOf(*found), UnorderedElementsAreArray(tc.want));
  }
}

// Adds the chassis trees that decide which devices may be claimed, on top of the records of the
// base fixture.
class ReservationTest : public DevicesStoreTest {
 protected:
  ReservationTest() {
    // tainted_root > mid > leaf; deleted_tainted > under_deleted; clean.
    Put("chasses", "tainted_root", Document{{"tainted", true}, {"children", Array{"mid"}}});
    // Names a child that has no record, so that walking the tree has to cope with a dangling
    // identifier.
    Put("chasses", "mid", Document{{"children", Array{"leaf", "missing_child"}}});
    // Pointing back to the root makes the walk endless for code that does not remember which
    // chassis it has visited.
    Put("chasses", "leaf", Document{{"children", Array{"tainted_root"}}});  // a cycle
    Put("chasses", "deleted_tainted",
        Document{
            {"tainted", true}, {"deletedAt", absl::Now()}, {"children", Array{"under_deleted"}}});
    Put("chasses", "under_deleted");
    Put("chasses", "clean");
  }

  // Writes the document directly and not through Create, so it holds just the keys given here. The
  // claim test relies on that when it expects no "updatedAt".
  std::string PutDevice(const std::string& id, const Document& fields) {
    Document document{{"compatiblePlans", Array{"p1"}}, {"name", id}};
    for (const auto& [key, value] : fields.view()) document.Append(key, value);
    Put("devices", id, document);
    return id;
  }
};

// One device per case, with a single property that does or does not stand in the way of a claim.
TEST_F(ReservationTest, OnlyAFreeCompatibleDeviceOutsideTaintedChassisIsClaimed) {
  struct Case {
    const char* name;
    Document fields;
    bool claimable;
  };
  // A taint reaches down through the tree: "leaf" is two levels below the tainted root and blocks
  // the claim. A deleted chassis passes no taint on, so a device in "under_deleted" may be
  // claimed. A stored false or null counts the same as a missing key.
  const Case cases[] = {
      {"tainted device", Document{{"tainted", true}}, false},
      {"deleted device", Document{{"deletedAt", absl::Now()}}, false},
      {"reserved device", Document{{"reservedBy", "u9"}}, false},
      {"other plan", Document{{"compatiblePlans", Array{"p2"}}}, false},
      {"in tainted chassis", Document{{"chassis", "tainted_root"}}, false},
      {"below a tainted chassis", Document{{"chassis", "leaf"}}, false},
      {"below a deleted tainted chassis", Document{{"chassis", "under_deleted"}}, true},
      {"in a clean chassis", Document{{"chassis", "clean"}}, true},
      {"without chassis", Document(), true},
      {"untainted explicitly, reservation null",
       Document{{"tainted", false}, {"reservedBy", kNull}}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the collection so that the device of this case is the only candidate and one left
    // from an earlier case cannot be claimed in its place.
    ASSERT_TRUE(db_->GetCollection("devices").DeleteMany(Document()).ok());
    const std::string id = PutDevice("dev" + std::to_string(n++), c.fields);
    absl::StatusOr<model::Device> claimed = store_->FindByPlanIDAndReserve("p1", "u2");
    if (!c.claimable) {
      EXPECT_TRUE(IsContractNotFound(claimed.status())) << claimed.status();
      continue;
    }
    ASSERT_TRUE(claimed.ok()) << claimed.status();
    EXPECT_EQ(claimed->id, id);
    EXPECT_EQ(claimed->reserved_by_user_id, "u2");
    // Asserted, not expected, because the next line reads the value.
    ASSERT_TRUE(claimed->reserved_at.has_value());
    EXPECT_LT(absl::Now() - absl::FromUnixMillis(claimed->reserved_at->UnixMillis()),
              absl::Seconds(60));
    EXPECT_FALSE(Has("devices", id, "updatedAt")) << "the claim changes nothing else";
    // The second call uses another user and the same plan; the device just claimed is the only one
    // there is, so nothing is left to find.
    EXPECT_TRUE(IsContractNotFound(store_->FindByPlanIDAndReserve("p1", "u3").status()))
        << "a reserved device is not claimed again";
  }
}

// Calls DeviceReservation directly, since the list of tainted chassis is not visible through the
// store.
TEST_F(ReservationTest, TheTaintedSetCoversEverySubtreeOnce) {
  DeviceReservation reservation(db_->GetCollection("devices"), db_->GetCollection("chasses"));
  absl::StatusOr<std::vector<std::string>> tainted = reservation.TaintedChassisIDs();
  ASSERT_TRUE(tainted.ok()) << tainted.status();
  // The walk goes from the root to "mid" and on to "leaf", whose child is the root again. Each
  // appears once, and neither the child without a record nor the deleted tree is included.
  EXPECT_THAT(*tainted, UnorderedElementsAre("tainted_root", "mid", "leaf"));

  // With no chassis at all the list is empty, and a claim has to work with nothing to exclude.
  ASSERT_TRUE(db_->GetCollection("chasses").DeleteMany(Document()).ok());
  tainted = reservation.TaintedChassisIDs();
  ASSERT_TRUE(tainted.ok()) << tainted.status();
  EXPECT_THAT(*tainted, IsEmpty());
  PutDevice("free", Document());
  EXPECT_TRUE(store_->FindByPlanIDAndReserve("p1", "u1").ok()) << "an empty exclusion list";
}

// Many threads try to claim the only device at the same time. A claim that read first and wrote
// afterwards could let two of them win.
TEST_F(ReservationTest, ConcurrentClaimsOfOneDeviceHaveOneWinner) {
  PutDevice("only", Document());
  constexpr int kThreads = 16;
  // Errors are counted apart from not-found, so a failing database call cannot pass for a lost
  // race.
  std::atomic<int> winners{0}, not_found{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, because the loop variable moves on while the thread runs.
    threads.emplace_back([this, i, &winners, &not_found, &failed] {
      const absl::StatusOr<model::Device> claimed =
          store_->FindByPlanIDAndReserve("p1", "user" + std::to_string(i));
      if (claimed.ok()) {
        winners.fetch_add(1);
      } else if (IsContractNotFound(claimed.status())) {
        not_found.fetch_add(1);
      } else {
        failed.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
  // With 16 threads and one winner, the other 15 must all have been told that there is no free
  // device.
  EXPECT_EQ(not_found.load(), kThreads - 1);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(Text("devices", "only", "reservedBy").starts_with("user"));
}

// Starts from a device with all three reservation keys set and checks that they are removed, not
// stored empty.
TEST_F(ReservationTest, UnreserveClearsTheReservationAndMovesOnlyTheUpdateTime) {
  PutDevice("bound", Document{{"reservedBy", "u2"},
                              {"reservedAt", absl::Now()},
                              {"reservedByServiceInstance", "si1"},
                              {"updatedBy", "u1"}});
  absl::StatusOr<model::Device> freed = store_->Unreserve("bound");
  ASSERT_TRUE(freed.ok()) << freed.status();
  EXPECT_EQ(freed->reserved_by_user_id, "");
  EXPECT_FALSE(freed->reserved_at.has_value());
  EXPECT_EQ(freed->reserved_by_service_instance_id, "");
  // The seeded document had no update time, so a non-zero one must come from this call.
  EXPECT_FALSE(freed->updated_at.IsZero());
  for (const char* key : {"reservedBy", "reservedAt", "reservedByServiceInstance"}) {
    EXPECT_FALSE(Has("devices", "bound", key)) << key;
  }
  // The seeded "updatedBy" is still there: freeing a device stamps the time but names no user.
  EXPECT_EQ(Text("devices", "bound", "updatedBy"), "u1");
  EXPECT_EQ(Text("devices", "bound", "name"), "bound");

  // Freeing works on a device that has no reservation, so a caller may repeat it. An unknown
  // device is still an error.
  ASSERT_TRUE(store_->Unreserve("bound").ok()) << "a free device is unreserved again";
  EXPECT_TRUE(IsContractNotFound(store_->Unreserve("nosuchdevice00000000").status()));
  EXPECT_TRUE(store_->FindByPlanIDAndReserve("p1", "u3").ok()) << "free again";
}

// The caller works from a copy that went stale: the name changed in the database after it was
// read. The write by key must leave that change alone.
TEST_F(DevicesStoreTest, UpdateFieldsWritesOnlyTheNamedKeysAndTheUpdateTime) {
  model::Device device = NewDevice("d");
  device.description = "old";
  device.last_hostname = "host";
  device = MustCreate(std::move(device));
  const model::Device stale = device;
  // Another request renames the device after the caller read it.
  ASSERT_TRUE(db_->GetCollection("devices")
                  .UpdateOne(Document{{"_id", device.id}},
                             Document{{"$set", Document{{"name", "renamed"}}}})
                  .ok());

  model::Device written = stale;
  // Name and serial number differ from the stored record but are not in the key list, so neither
  // may reach the database.
  written.name = "stale";
  written.config_id = "cfg1";
  written.description = "";    // left out when empty: removed
  written.last_hostname = "";  // always stored: written empty
  written.serial_number = "not written";
  // Zeroed so that a non-zero value afterwards proves that the call reports its time stamp in the
  // caller's copy.
  written.updated_at = model::Time();
  ASSERT_TRUE(store_->UpdateFields(written, {"config", "description", "lastHostname"}).ok());
  EXPECT_EQ(Text("devices", device.id, "name"), "renamed");
  EXPECT_EQ(Text("devices", device.id, "config"), "cfg1");
  // Both texts were emptied, with different results: "description" disappears from the document,
  // while "lastHostname" stays as an empty text. The encoder decides which, field by field.
  EXPECT_FALSE(Has("devices", device.id, "description"));
  EXPECT_TRUE(Has("devices", device.id, "lastHostname"));
  EXPECT_EQ(Text("devices", device.id, "lastHostname"), "");
  EXPECT_FALSE(Has("devices", device.id, "serialNumber"));
  EXPECT_FALSE(written.updated_at.IsZero());
  // The returned time and the stored one must agree to the millisecond, the precision of a MongoDB
  // date.
  EXPECT_EQ(StoredTime("devices", device.id, "updatedAt"),
            absl::FromUnixMillis(written.updated_at.UnixMillis()));
  EXPECT_EQ(Text("devices", device.id, "updatedBy"), "u1") << "only the time is stamped";
}

// The device carries valid references under the relation keys, so a refusal is due to the key and
// not to a missing record.
TEST_F(DevicesStoreTest, UpdateFieldsRefusesKeysItDoesNotWriteAndWritesNothing) {
  model::Device device = NewDevice("d");
  device = MustCreate(std::move(device));
  device.chassis_id = "unowned";
  device.hat_id = "h1";
  device.owner_group_id = "g1";
  device.owner_team_id = "t1";
  device.owner_user_id = "u2";
  // Three kinds of key: relation keys kept on both sides, the identifier, and names that are no
  // stored key. "id" and "config,omitempty" are near misses that an inexact comparison could let
  // through.
  for (const char* key : {"chassis", "hat", "ownerGroup", "ownerTeam", "ownerUser", "_id", "id",
                          "nosuch", "ancestorChasses", "config,omitempty"}) {
    SCOPED_TRACE(key);
    const std::string before = All();
    // "config" comes first and is allowed, so this also shows that one bad key stops the good ones
    // from being written.
    const absl::Status status = store_->UpdateFields(device, {"config", key});
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    EXPECT_EQ(All(), before);
  }
}

// Pairs the caller's copy with the stored record in each combination of live and deleted; only
// matching states may write.
TEST_F(DevicesStoreTest, UpdateFieldsWritesOnlyARecordInTheDeletionStateItWasGiven) {
  const model::Device live = MustCreate(NewDevice("live"));
  const model::Device deleted_meanwhile = MustCreate(NewDevice("deleted meanwhile"));
  ASSERT_TRUE(store_->DeleteSoftlyByID(deleted_meanwhile.id, "u2").ok());
  absl::StatusOr<model::Device> deleted = store_->FindByID(deleted_meanwhile.id);
  ASSERT_TRUE(deleted.ok() && deleted->deleted_at.has_value());
  // A copy that claims to be deleted while the stored device is live, the reverse of the usual
  // race.
  model::Device live_marked_deleted = live;
  live_marked_deleted.deleted_at = deleted->deleted_at;

  struct Case {
    const char* name;
    model::Device device;
    bool written;
  };
  const Case cases[] = {
      {"a live record of a live device", live, true},
      {"a live record of a device deleted meanwhile", deleted_meanwhile, false},
      {"the deleted record of a deleted device", *deleted, true},
      {"a deleted record of a live device", live_marked_deleted, false},
      {"no such device", NewDevice("never stored"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Device device = c.device;
    // The last case was never passed to Create and so has no identifier yet.
    if (device.id.empty()) device.id = "nosuchdevice00000000";
    device.config_id = "cfg1";
    const std::string before = All();
    const absl::Status status = store_->UpdateFields(device, {"config"});
    if (c.written) {
      EXPECT_TRUE(status.ok()) << status;
      EXPECT_EQ(Text("devices", device.id, "config"), "cfg1");
    } else {
      EXPECT_TRUE(IsContractNotFound(status)) << status;
      // A mismatch must leave the record untouched, including its update time.
      EXPECT_EQ(All(), before);
    }
  }
}

// Two references dangle at once, and each call names just one of them.
TEST_F(DevicesStoreTest, UpdateFieldsChecksTheReferencesItWrites) {
  model::Device device = MustCreate(NewDevice("d"));
  // A dangling reference in a field that is not written is not looked at.
  device.device_type_id = "missing";
  device.config_id = "missing";
  const std::string before = All();
  EXPECT_TRUE(IsContractNotFound(store_->UpdateFields(device, {"config"})));
  EXPECT_TRUE(IsContractNotFound(store_->UpdateFields(device, {"deviceType"})));
  EXPECT_EQ(All(), before);
  device.config_id = "cfg1";
  // The device type still dangles in the caller's copy, yet the write succeeds, because the key
  // list names only "config".
  EXPECT_TRUE(store_->UpdateFields(device, {"config"}).ok());
  // A list of references is checked entry by entry, so one existing tag does not excuse the
  // missing one.
  device.tag_ids = {"tag1", "missing"};
  EXPECT_TRUE(IsContractNotFound(store_->UpdateFields(device, {"tags"})));
}

// Sets stale or invented values in the caller's copy for keys that are not the user's, and expects
// the stored ones to survive the write.
TEST_F(DevicesStoreTest, UpdateUserFieldsKeepsTheAgentConfigAndReservationAsStored) {
  model::Device device = NewDevice("d");
  device.agent_id = "agent-1";
  device.description = "old";
  device.serial_number = "sn-1";
  device.mac_addrs = {"aa:bb:cc:dd:ee:01"};
  device.tag_ids = {"tag1"};
  device = MustCreate(std::move(device));
  const model::Device read = device;
  // Between the caller's read and its write, a reservation and a new configuration land.
  ASSERT_TRUE(db_->GetCollection("devices")
                  .UpdateOne(Document{{"_id", device.id}},
                             Document{{"$set", Document{{"reservedBy", "u3"},
                                                        {"reservedByServiceInstance", "si1"},
                                                        {"reservedAt", absl::FromUnixSeconds(5)},
                                                        {"config", "cfg1"}}}})
                  .ok());
  const std::string agent_before = Text("devices", device.id, "agent");

  // Built from the copy read before the reservation and the configuration landed, so it still
  // holds empty values for them.
  model::Device written = read;
  written.agent_id = "stolen";  // never the user's to write
  written.reserved_by_service_instance_id.clear();
  written.config_id.clear();
  written.name = "renamed";
  written.description = "";    // empty: removed
  written.serial_number = "";  // empty: removed
  // Empty lists go the way of empty texts: the keys are removed from the document.
  written.mac_addrs = model::List<std::string>();
  written.tag_ids = model::List<std::string>();
  written.ident_scheme = "Lit";
  written.device_type_id = "dt1";
  written.fan_profile_id = "fp1";
  written.netboot_profile_id = "nb1";
  written.compatible_plan_ids = {"p1"};
  written.tainted = true;
  written.last_hostname = "host";
  written.uuid = "uuid-1";
  written.updated_by_user_id = "u2";
  ASSERT_TRUE(store_->UpdateUserFields(written).ok());

  // The agent, configuration and reservation come from the database and not from the copy; all the
  // fields after them come from the copy.
  EXPECT_EQ(Text("devices", device.id, "agent"), agent_before);
  EXPECT_EQ(Text("devices", device.id, "config"), "cfg1");
  EXPECT_EQ(Text("devices", device.id, "reservedBy"), "u3");
  EXPECT_EQ(Text("devices", device.id, "reservedByServiceInstance"), "si1");
  EXPECT_EQ(StoredTime("devices", device.id, "reservedAt"), absl::FromUnixSeconds(5));
  EXPECT_EQ(Text("devices", device.id, "name"), "renamed");
  // "deletedAt" is in this list to show that the write does not add the key to a live device.
  for (const char* key : {"description", "serialNumber", "macAddrs", "tags", "deletedAt"}) {
    EXPECT_FALSE(Has("devices", device.id, key)) << key;
  }
  EXPECT_EQ(Text("devices", device.id, "identScheme"), "Lit");
  EXPECT_EQ(Text("devices", device.id, "deviceType"), "dt1");
  EXPECT_EQ(Text("devices", device.id, "fanProfile"), "fp1");
  EXPECT_EQ(Text("devices", device.id, "netbootProfile"), "nb1");
  EXPECT_THAT(Texts("devices", device.id, "compatiblePlans"), ElementsAre("p1"));
  EXPECT_EQ(Text("devices", device.id, "lastHostname"), "host");
  EXPECT_EQ(Text("devices", device.id, "uuid"), "uuid-1");
  // The updating user is written along with the fields, while "createdBy" stays as it was when the
  // device was made.
  EXPECT_EQ(Text("devices", device.id, "updatedBy"), "u2");
  EXPECT_EQ(Text("devices", device.id, "createdBy"), "u1");
  EXPECT_TRUE(Get("devices", device.id)->Find("tainted")->AsBool().value_or(false));
  EXPECT_EQ(StoredTime("devices", device.id, "updatedAt"),
            absl::FromUnixMillis(written.updated_at.UnixMillis()));
}

// Repeats the moves made with Update, to show that the write by key gives the same owners and the
// same other sides.
TEST_F(DevicesStoreTest, UpdateUserFieldsKeepsTheOtherSidesAsUpdateDoes) {
  model::Device device = NewDevice("d");
  device.chassis_id = "by_group";
  device.hat_id = "h1";
  device = MustCreate(std::move(device));

  // From a chassis owned by group "g2" to one owned by user "u3". The group has to be cleared in
  // the device, removed from its document and relieved of its list entry.
  device.chassis_id = "by_user";
  device.hat_id = "h2";
  device.updated_by_user_id = "u2";
  ASSERT_TRUE(store_->UpdateUserFields(device).ok());
  EXPECT_EQ(device.owner_user_id, "u3") << "the new chassis's owner";
  EXPECT_EQ(device.owner_group_id, "");
  EXPECT_EQ(Text("devices", device.id, "ownerUser"), "u3");
  EXPECT_FALSE(Has("devices", device.id, "ownerGroup"));
  EXPECT_THAT(Texts("chasses", "by_group", "devices"), IsEmpty());
  EXPECT_THAT(Texts("chasses", "by_user", "devices"), ElementsAre(device.id));
  EXPECT_THAT(Texts("groups", "g2", "devices"), IsEmpty());
  EXPECT_FALSE(Get("hats", "h1").has_value()) << "a replaced HAT is deleted";
  EXPECT_EQ(Text("hats", "h2", "device"), device.id);

  // Out of the chassis nothing overrides the owner, so the team sent by the caller is stored and
  // linked.
  device.chassis_id.clear();
  device.owner_user_id.clear();
  device.owner_team_id = "t1";
  ASSERT_TRUE(store_->UpdateUserFields(device).ok());
  EXPECT_THAT(Texts("chasses", "by_user", "devices"), IsEmpty());
  EXPECT_THAT(Texts("teams", "t1", "devices"), ElementsAre(device.id));

  // A dangling reference or a device deleted meanwhile: nothing written.
  const std::string before = All();
  model::Device dangling = device;
  dangling.fan_profile_id = "missing";
  EXPECT_TRUE(IsContractNotFound(store_->UpdateUserFields(dangling)));
  // The fan profile is checked before any write, so the other valid fields of the copy are not
  // stored either.
  EXPECT_EQ(All(), before);
  ASSERT_TRUE(store_->DeleteSoftlyByID(device.id, "u2").ok());
  const std::string deleted = All();
  device.name = "after the delete";
  EXPECT_TRUE(IsContractNotFound(store_->UpdateUserFields(device)));
  EXPECT_EQ(All(), deleted);
  // Read after the delete, this copy says "deleted" itself and so matches the stored state; a
  // deleted device can still be edited on purpose.
  absl::StatusOr<model::Device> marked = store_->FindByID(device.id);
  ASSERT_TRUE(marked.ok());
  marked->name = "deleted and renamed";
  marked->hat_id.clear();  // the delete removed the HAT; the reference check would refuse it
  const absl::Status renamed = store_->UpdateUserFields(*marked);
  EXPECT_TRUE(renamed.ok()) << renamed;
  EXPECT_EQ(Text("devices", device.id, "name"), "deleted and renamed");
  // The edit does not bring the device back to life.
  EXPECT_TRUE(Has("devices", device.id, "deletedAt"));
}

// Not-found is the good outcome: the lookup ran and the fresh identifier matched nothing.
TEST_F(DevicesStoreTest, TheProbeEnsuresTheIndexesAndFindsNothing) {
  EXPECT_TRUE(IsContractNotFound(ProbeWithDevicesStore(*db_)));
  absl::StatusOr<std::vector<Document>> indexes =
      db_->GetCollection("devices").ListIndexes(absl::Seconds(2));
  ASSERT_TRUE(indexes.ok()) << indexes.status();
  std::vector<std::string> names;
  for (const Document& index : *indexes) {
    const std::string name(*index.Find("name")->AsString());
    names.push_back(name);
    if (name == "macAddrs_1") {
      // The filter is compared as text because it decides which documents the uniqueness covers.
      // Without it, two devices lacking addresses would collide.
      EXPECT_EQ(index.Find("unique")->AsBool(), true);
      EXPECT_EQ(index.Find("partialFilterExpression")->AsDocument()->ToJson(),
                R"({ "macAddrs" : { "$type" : "array" } })");
    }
  }
  // MongoDB makes "_id_" itself; the other twelve names are the field followed by the ascending
  // direction. The list must match exactly, so an index added to or taken from Indexes() needs a
  // change here.
  EXPECT_THAT(names, UnorderedElementsAre("_id_", "agent_1", "compatiblePlans_1", "createdBy_1",
                                          "deletedAt_1", "deviceType_1", "fanProfile_1",
                                          "macAddrs_1", "netbootProfile_1", "ownerGroup_1",
                                          "ownerTeam_1", "ownerUser_1", "serialNumber_1"));
}

// Agent identity of devices registered without an agent.
TEST_F(DevicesStoreTest, SetAgentIDIfUnsetWritesOnceAndConcurrentCallsAgree) {
  // Three starting states: a live device without an agent, one that already has an agent, and a
  // deleted one.
  Put("devices", "plain", Document{{"name", "plain"}, {"updatedBy", "u1"}});
  Put("devices", "bound", Document{{"name", "bound"}, {"agent", "a0"}});
  Put("devices", "gone", Document{{"name", "gone"}, {"deletedAt", absl::Now()}});

  constexpr int kThreads = 8;
  // Sized in advance, so each thread writes its own element and no lock is needed.
  std::vector<std::string> answered(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &answered] {
      const absl::StatusOr<model::Device> given =
          store_->SetAgentIDIfUnset("plain", "agent" + std::to_string(i));
      // An error is kept as text, so that it fails the comparison below and shows up in the
      // message.
      answered[i] = given.ok() ? given->agent_id : given.status().ToString();
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Which thread wins is open. What counts is that one offered agent was stored and that all eight
  // callers, winner or not, were told that same one.
  const std::string stored = Text("devices", "plain", "agent");
  EXPECT_TRUE(stored.starts_with("agent")) << stored;
  for (const std::string& agent : answered) EXPECT_EQ(agent, stored);
  EXPECT_TRUE(Has("devices", "plain", "updatedAt"));
  EXPECT_EQ(Text("devices", "plain", "updatedBy"), "u1");

  const absl::StatusOr<model::Device> kept = store_->SetAgentIDIfUnset("bound", "other");
  ASSERT_TRUE(kept.ok()) << kept.status();
  // The call succeeds although it wrote nothing: the caller learns the agent already in place.
  EXPECT_EQ(kept->agent_id, "a0");
  EXPECT_EQ(Text("devices", "bound", "agent"), "a0");

  // A deleted device and an unknown one give the same answer, and the deleted one is not given an
  // agent.
  EXPECT_TRUE(IsContractNotFound(store_->SetAgentIDIfUnset("gone", "x").status()));
  EXPECT_FALSE(Has("devices", "gone", "agent"));
  EXPECT_TRUE(IsContractNotFound(store_->SetAgentIDIfUnset("nosuchdevice00000000", "x").status()));
}

}  // namespace
}  // namespace vornal::mongo
