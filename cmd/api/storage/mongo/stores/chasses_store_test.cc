/*
 * Checks the chassis store against a database by comparing the related documents before and after
 * each operation. The fixture seeds the users, groups, facilities and other records that a chassis
 * may refer to, and each test adds the devices and chasses it needs. Documents put in directly
 * bypass the store, which lets tests set up states such as a deleted facility or an owner that is
 * not seeded. Most expectations read raw documents, because the store's own reads would hide how
 * keys and references are stored.
 */
#include "cmd/api/storage/mongo/stores/chasses_store.h"

#include <string>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/map_keys.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// The character that stands in for a dot in stored OEM keys, as a string so that it can be joined
// with key parts.
const std::string kDot(kStoredDot);

// Seeds what the reference checks of Create and Update look up, so a test that is refused is
// refused for the reference it broke on purpose.
class ChassesStoreTest : public StoreTest {
 protected:
  ChassesStoreTest() {
    for (const char* user : {"u1", "u2"}) Put("users", user);
    Put("chassisTypes", "ct1");
    Put("tags", "tag1");
    for (const char* group : {"g1", "g2"}) Put("groups", group);
    Put("teams", "t1");
    for (const char* facility : {"f1", "f2"}) Put("facilities", facility);
  }

  // The creator u1 is among the seeded users. No owner is set, so a plain record gets u1 as its
  // owner user on Create.
  static model::Chassis NewChassis(const std::string& name) {
    model::Chassis chassis;
    chassis.name = name;
    chassis.type = "Rack";
    chassis.created_by_user_id = "u1";
    chassis.updated_by_user_id = "u1";
    return chassis;
  }

  // Takes a copy and returns it with the identifier, owner and times that Create filled in, so
  // callers have to use the returned record. The check is an EXPECT because the fatal ASSERT form
  // cannot be used in a function that returns a value.
  model::Chassis MustCreate(model::Chassis chassis) {
    const absl::Status status = store_->Create(chassis);
    EXPECT_TRUE(status.ok()) << status;
    return chassis;
  }

  // Text of the collections a chassis write could touch. Two equal snapshots show that a refused
  // call left them as they were.
  std::string All() const {
    return Snapshot({"chasses", "devices", "facilities", "groups", "teams", "users"});
  }

  // Built before the constructor body runs, so the indexes are ensured before the seed documents
  // go in.
  std::unique_ptr<MongoChassesDAO> store_ = NewChassesDAO(*db_);
};

TEST_F(ChassesStoreTest, CreateKeepsEveryRelationOnBothSides) {
  Put("chasses", "old", Document{{"devices", Array{"d1"}}});
  // Device d1 already belongs to another chassis and has an owner, so the test can show which of
  // the two Create replaces.
  Put("devices", "d1", Document{{"chassis", "old"}, {"ownerUser", "u9"}});
  Put("devices", "d2");
  Put("chasses", "child");
  Put("chasses", "parent");

  model::Chassis chassis = NewChassis("c");
  chassis.child_chassis_ids = {"child"};
  chassis.device_ids = {"d1", "d2"};
  chassis.facility_id = "f1";
  chassis.parent_chassis_id = "parent";
  chassis.owner_group_id = "g1";
  chassis = MustCreate(std::move(chassis));

  // The identifier was left empty, so this is the length of a generated one.
  EXPECT_EQ(chassis.id.size(), 20u);
  EXPECT_FALSE(chassis.created_at.IsZero());
  EXPECT_TRUE(chassis.created_at.Equal(chassis.updated_at));
  EXPECT_EQ(chassis.owner_user_id, "") << "an owning group leaves the owner user empty";
  // From here on the raw documents are read to see the far side of each relation: single fields on
  // the child and the devices, lists on the facility, the parent and the group.
  EXPECT_EQ(Text("chasses", "child", "parent"), chassis.id);
  EXPECT_EQ(Text("devices", "d1", "chassis"), chassis.id);
  EXPECT_EQ(Text("devices", "d2", "chassis"), chassis.id);
  EXPECT_EQ(Text("devices", "d1", "ownerUser"), "u9") << "devices keep their owners";
  // Create repoints the device but does not edit the list of the chassis that held it before.
  EXPECT_THAT(Texts("chasses", "old", "devices"), ElementsAre("d1"));
  EXPECT_THAT(Texts("facilities", "f1", "chasses"), ElementsAre(chassis.id));
  EXPECT_THAT(Texts("chasses", "parent", "children"), ElementsAre(chassis.id));
  EXPECT_THAT(Texts("groups", "g1", "chasses"), ElementsAre(chassis.id));
  // Related documents carry the creator as their editor, and a time, although only their reference
  // changed.
  EXPECT_EQ(Text("facilities", "f1", "updatedBy"), "u1");
  EXPECT_TRUE(Has("facilities", "f1", "updatedAt"));

  absl::StatusOr<model::Chassis> found = store_->FindByID(chassis.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->name, "c");
  EXPECT_TRUE(found->created_at.Equal(chassis.created_at));
}

TEST_F(ChassesStoreTest, CreateDefaultsTheOwnerAndKeepsAGivenIdentifier) {
  model::Chassis chassis = NewChassis("c");
  chassis.id = "fixedidentifier00001";
  chassis = MustCreate(std::move(chassis));
  EXPECT_EQ(chassis.id, "fixedidentifier00001");
  // No owner was given, so the creator u1 was filled in.
  EXPECT_EQ(Text("chasses", chassis.id, "ownerUser"), "u1");

  model::Chassis again = NewChassis("again");
  again.id = chassis.id;
  EXPECT_FALSE(store_->Create(again).ok()) << "a taken identifier is the duplicate-key error";
}

// Breaks one reference at a time, in a new chassis and in an update of a stored one. Both calls
// have to answer not found and leave the snapshot unchanged.
TEST_F(ChassesStoreTest, DanglingReferencesRefuseTheWriteAndWriteNothing) {
  const model::Chassis stored = MustCreate(NewChassis("stored"));
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*dangle)(model::Chassis&);
  };
  const Case cases[] = {
      {"chassis type", [](model::Chassis& c) { c.chassis_type_id = "missing"; }},
      {"child", [](model::Chassis& c) { c.child_chassis_ids = {"missing"}; }},
      {"device", [](model::Chassis& c) { c.device_ids = {"missing"}; }},
      {"facility", [](model::Chassis& c) { c.facility_id = "missing"; }},
      {"owner group", [](model::Chassis& c) { c.owner_group_id = "missing"; }},
      {"owner team", [](model::Chassis& c) { c.owner_team_id = "missing"; }},
      {"owner user", [](model::Chassis& c) { c.owner_user_id = "missing"; }},
      {"parent", [](model::Chassis& c) { c.parent_chassis_id = "missing"; }},
      {"tag",
       [](model::Chassis& c) {
         c.tag_ids = {"tag1", "missing"};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = All();
    model::Chassis created = NewChassis("new");
    // A good reference beside the broken one: if the check came after some of the upkeep, the new
    // chassis would show up in f1 and change the snapshot.
    created.facility_id = "f1";
    c.dangle(created);
    EXPECT_TRUE(IsContractNotFound(store_->Create(created)));
    // Starts from the stored record in each case, so a reference broken by an earlier case does
    // not carry over.
    model::Chassis updated = stored;
    c.dangle(updated);
    EXPECT_TRUE(IsContractNotFound(store_->Update(updated)));
    EXPECT_EQ(All(), before);
  }

  // Soft-deleted records still count as existing.
  Put("facilities", "gone", Document{{"deletedAt", absl::Now()}});
  model::Chassis in_deleted = NewChassis("in deleted facility");
  in_deleted.facility_id = "gone";
  // The reference check asks whether the document exists and does not look at its deletion mark.
  EXPECT_TRUE(store_->Create(in_deleted).ok());
}

// Covers the update, the lookup and the soft delete with one unknown identifier. The snapshot
// shows that none of them created a document.
TEST_F(ChassesStoreTest, UpdateOfAnUnknownChassisWritesNothing) {
  const std::string before = All();
  model::Chassis chassis = NewChassis("x");
  chassis.id = "nosuchchassis0000000";
  EXPECT_TRUE(IsContractNotFound(store_->Update(chassis)));
  EXPECT_TRUE(IsContractNotFound(store_->FindByID(chassis.id).status()));
  EXPECT_TRUE(IsContractNotFound(store_->DeleteSoftlyByID(chassis.id, "u1")));
  EXPECT_EQ(All(), before);
}

// Follows dotted keys through Create, the raw document, both kinds of read and an Update. Nested
// maps are covered, and so are maps inside lists, which are treated differently.
TEST_F(ChassesStoreTest, OemKeysWithDotsAreStoredEncodedAndReadBackDecoded) {
  model::Chassis chassis = NewChassis("oem");
  chassis.oem["vendor.com"] = nlohmann::json{{"nested.key", {{"deep.er", true}}}};
  chassis.oem["list"] = nlohmann::json::array({nlohmann::json{{"in.list", 1}}});
  // Two spellings of what becomes one key when stored. The dotted spelling's value, 1, is the one
  // that survives.
  chassis.oem["both.spelled"] = 1;
  chassis.oem["both" + kDot + "spelled"] = 2;
  chassis = MustCreate(std::move(chassis));

  // Four entries went in; with the two spellings merged, vendor.com, list and both.spelled are
  // left.
  EXPECT_EQ(chassis.oem.size(), 3u) << "the two spellings of one key became one entry";
  EXPECT_EQ(chassis.oem["both.spelled"], 1);
  EXPECT_TRUE(chassis.oem.contains("vendor.com")) << "the caller's record is decoded again";

  const std::optional<Document> raw = Get("chasses", chassis.id);
  ASSERT_TRUE(raw.has_value());
  const std::optional<ValueView> stored_oem = raw->Find("oem");
  ASSERT_TRUE(stored_oem.has_value());
  const DocumentView oem = *stored_oem->AsDocument();
  ASSERT_TRUE(oem.Has("vendor" + kDot + "com"));
  EXPECT_FALSE(oem.Has("vendor.com"));
  // A path lookup splits at dots, so the stored key counts as a single step. With a plain dot it
  // would be read as com inside vendor.
  EXPECT_TRUE(oem.FindPath("vendor" + kDot + "com").has_value());
  const DocumentView vendor = *oem.Find("vendor" + kDot + "com")->AsDocument();
  EXPECT_TRUE(vendor.Has("nested" + kDot + "key"));
  EXPECT_TRUE(vendor.Find("nested" + kDot + "key")->AsDocument()->Has("deep" + kDot + "er"));
  // BSON keeps an array as a document whose keys are the positions, so the first element is found
  // under "0".
  const DocumentView list = *oem.Find("list")->AsDocument();
  EXPECT_TRUE(list.Find("0")->AsDocument()->Has("in.list")) << "maps in lists are not visited";

  absl::StatusOr<model::Chassis> found = store_->FindByID(chassis.id);
  ASSERT_TRUE(found.ok()) << found.status();
  // Decoding has to go as deep as the encoding did, here through three levels of keys.
  EXPECT_EQ(found->oem["vendor.com"]["nested.key"]["deep.er"], true);
  EXPECT_EQ(found->oem["list"][0]["in.list"], 1);
  absl::StatusOr<std::vector<model::Chassis>> listed = store_->FindAllWhere({}, {});
  ASSERT_TRUE(listed.ok()) << listed.status();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].oem.contains("vendor.com"));

  // Update encodes through the caller's record as well, so the new key must be dotted in the
  // record afterwards and encoded in the database.
  found->oem["after.update"] = "x";
  ASSERT_TRUE(store_->Update(*found).ok());
  EXPECT_TRUE(found->oem.contains("after.update"));
  EXPECT_TRUE(Get("chasses", chassis.id)->view().FindPath("oem").has_value());
  EXPECT_TRUE(
      Get("chasses", chassis.id)->Find("oem")->AsDocument()->Has("after" + kDot + "update"));
}

// Moves a chassis from f1 to f2 and then repeats the same update, which must not write to any
// related document.
TEST_F(ChassesStoreTest, UpdateMovesTheChassisBetweenFacilitiesAndTouchesNothingWhenUnchanged) {
  model::Chassis chassis = NewChassis("c");
  chassis.facility_id = "f1";
  chassis = MustCreate(std::move(chassis));

  chassis.facility_id = "f2";
  chassis.updated_by_user_id = "u2";
  ASSERT_TRUE(store_->Update(chassis).ok());
  EXPECT_THAT(Texts("facilities", "f1", "chasses"), IsEmpty());
  EXPECT_THAT(Texts("facilities", "f2", "chasses"), ElementsAre(chassis.id));
  EXPECT_EQ(Text("facilities", "f2", "updatedBy"), "u2");

  // Leaves out "chasses", because a repeated update still renews the time on the chassis itself.
  // The others must not change, their update stamps included.
  const std::string others = Snapshot({"devices", "facilities", "groups", "teams"});
  ASSERT_TRUE(store_->Update(chassis).ok());
  EXPECT_EQ(Snapshot({"devices", "facilities", "groups", "teams"}), others);
}

// Each case creates a chassis with one device, one child and one grandchild, changes the owners as
// user u2 and reads back who owns what.
TEST_F(ChassesStoreTest, OwnerChangesReachDevicesAndDirectChildrenOnly) {
  struct Owners {
    std::string group, team, user;
  };
  struct Case {
    const char* name;
    Owners before;
    Owners after;
    Owners expected;  // of the devices and direct children; "-" keeps what they had
  };
  // The editor is u2 in each case, which is why removing the last group or team gives u2, even
  // where the chassis names u1. The final case changes only the owner user, so nothing is handed
  // on.
  const Case cases[] = {
      {"group to group", {"g1", "", ""}, {"g2", "", ""}, {"g2", "", ""}},
      {"team removed", {"", "t1", ""}, {"", "", ""}, {"", "", "u2"}},
      {"group removed, user named", {"g1", "", ""}, {"", "", "u1"}, {"", "", "u2"}},
      {"group to team", {"g1", "", ""}, {"", "t1", ""}, {"", "t1", ""}},
      {"team to group", {"", "t1", ""}, {"g1", "", ""}, {"g1", "", ""}},
      {"one of two owners removed", {"g1", "t1", ""}, {"g1", "", ""}, {"g1", "", ""}},
      {"owner user only", {"", "", "u1"}, {"", "", "u2"}, {"-", "-", "-"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each needs identifiers of its own.
    const std::string suffix = std::to_string(n++);
    const std::string device = "dev" + suffix, child = "child" + suffix,
                      grandchild = "grandchild" + suffix;
    // Owner u9 is put in directly and is not among the seeded users. Seeing it later proves that
    // the owner was left alone.
    Put("devices", device, Document{{"ownerUser", "u9"}});
    Put("chasses", child, Document{{"ownerUser", "u9"}});
    // Linked to the child here, since Create only sets the parent of the chassis's own children.
    Put("chasses", grandchild, Document{{"parent", child}, {"ownerUser", "u9"}});
    model::Chassis chassis = NewChassis("c" + suffix);
    chassis.device_ids = {device};
    chassis.child_chassis_ids = {child};
    chassis.owner_group_id = c.before.group;
    chassis.owner_team_id = c.before.team;
    chassis.owner_user_id = c.before.user;
    chassis = MustCreate(std::move(chassis));

    chassis.owner_group_id = c.after.group;
    chassis.owner_team_id = c.after.team;
    chassis.owner_user_id = c.after.user;
    chassis.updated_by_user_id = "u2";
    ASSERT_TRUE(store_->Update(chassis).ok());

    for (const auto& [collection, id] : {std::pair{"devices", device}, {"chasses", child}}) {
      SCOPED_TRACE(id);
      const Owners keep{"", "", "u9"};
      // A dash in the group column stands for the whole row: the device and the child must still
      // have u9 and neither a group nor a team.
      const Owners& want = c.expected.group == "-" ? keep : c.expected;
      EXPECT_EQ(Text(collection, id, "ownerGroup"), want.group);
      EXPECT_EQ(Text(collection, id, "ownerTeam"), want.team);
      EXPECT_EQ(Text(collection, id, "ownerUser"), want.user);
      // Without a change of group or team no owner is handed on, so u2 is not expected as their
      // editor.
      if (c.expected.group != "-") {
        EXPECT_EQ(Text(collection, id, "updatedBy"), "u2");
      }
    }
    EXPECT_EQ(Text("chasses", grandchild, "ownerUser"), "u9") << "grandchildren keep owners";
    EXPECT_FALSE(Has("chasses", grandchild, "ownerGroup"));
    // The reference sets of the groups and teams follow the chassis.
    for (const char* group : {"g1", "g2"}) {
      // The groups keep the chasses of earlier cases, so the test looks for this one identifier
      // and does not compare whole lists.
      const std::vector<std::string> listed = Texts("groups", group, "chasses");
      const bool lists = std::find(listed.begin(), listed.end(), chassis.id) != listed.end();
      EXPECT_EQ(lists, c.after.group == group) << group;
    }
    const std::vector<std::string> team = Texts("teams", "t1", "chasses");
    EXPECT_EQ(std::find(team.begin(), team.end(), chassis.id) != team.end(), c.after.team == "t1");
  }
}

// A device that vanished can no longer be unlinked, and Update reports that although the chassis
// itself has been replaced.
TEST_F(ChassesStoreTest, UpdateFailsWhenARemovedDeviceNoLongerExists) {
  Put("devices", "d1");
  model::Chassis chassis = NewChassis("c");
  chassis.device_ids = {"d1", "d1"};
  chassis = MustCreate(std::move(chassis));
  // Removed behind the store's back, so the chassis still lists a device that does not exist.
  ASSERT_TRUE(db_->GetCollection("devices").DeleteOne(Document{{"_id", "d1"}}).ok());

  // The new record names no device, so the reference check passes and the failure comes from
  // unlinking d1.
  chassis.device_ids = {};
  chassis.name = "renamed";
  const absl::Status status = store_->Update(chassis);
  EXPECT_EQ(status.message(), "Failed locating referenced device");
  // Must differ from the not-found error, which would tell the caller that the chassis itself is
  // unknown.
  EXPECT_FALSE(dao::IsErrNotFound(status));
  EXPECT_EQ(Text("chasses", chassis.id, "name"), "renamed") << "the chassis was replaced first";
}

// Links a chassis to one document of each kind except a team, deletes it and checks which links
// are gone.
TEST_F(ChassesStoreTest, SoftDeleteUndoesTheReferenceSetsAndLeavesChildrenPointingAtIt) {
  Put("devices", "d1", Document{{"ownerUser", "u9"}});
  Put("chasses", "parent");
  Put("chasses", "child");
  model::Chassis chassis = NewChassis("c");
  chassis.device_ids = {"d1"};
  chassis.child_chassis_ids = {"child"};
  chassis.facility_id = "f1";
  chassis.owner_group_id = "g1";
  chassis.parent_chassis_id = "parent";
  chassis = MustCreate(std::move(chassis));

  ASSERT_TRUE(store_->DeleteSoftlyByID(chassis.id, "u2").ok());
  // The link is gone but the owner stays: a soft delete does not hand owners on.
  EXPECT_FALSE(Has("devices", "d1", "chassis"));
  EXPECT_EQ(Text("devices", "d1", "ownerUser"), "u9");
  EXPECT_THAT(Texts("facilities", "f1", "chasses"), IsEmpty());
  EXPECT_THAT(Texts("groups", "g1", "chasses"), IsEmpty());
  EXPECT_THAT(Texts("chasses", "parent", "children"), IsEmpty());
  // The child was linked by Create and is not visited by the delete.
  EXPECT_EQ(Text("chasses", "child", "parent"), chassis.id);
  EXPECT_EQ(Text("groups", "g1", "updatedBy"), "u2");

  absl::StatusOr<model::Chassis> found = store_->FindByID(chassis.id);
  ASSERT_TRUE(found.ok()) << found.status();
  ASSERT_TRUE(found->deleted_at.has_value());
  EXPECT_EQ(found->deleted_by_user_id, "u2");
  dao::ChassisFilter by_id;
  // Asking for the exact identifier does not bring a deleted chassis back into a listing.
  by_id.id = chassis.id;
  EXPECT_THAT(*store_->FindAllWhere(by_id, {}), IsEmpty());

  // A second delete renews the mark and runs the upkeep again; a reference that has vanished
  // meanwhile ends it with the upkeep's error, the mark renewed.
  ASSERT_TRUE(db_->GetCollection("groups").DeleteOne(Document{{"_id", "g1"}}).ok());
  // The device and facility steps come before the group and must succeed a second time, although
  // their links were already undone. The new editor u1 lets the next line tell the renewed mark
  // from the first one.
  EXPECT_EQ(store_->DeleteSoftlyByID(chassis.id, "u1").message(),
            "Failed locating referenced group");
  EXPECT_EQ(Text("chasses", chassis.id, "deletedBy"), "u1");
}

// Runs one filter at a time against the same four documents, two made by the store and two put in
// directly.
TEST_F(ChassesStoreTest, FiltersTranslateTermByTerm) {
  model::Chassis a = NewChassis("a");
  a.tag_ids = {"tag1"};
  a.oem["k"] = "v";
  a = MustCreate(std::move(a));
  model::Chassis b = NewChassis("b");
  b.type = "Blade";
  b.facility_id = "f1";
  b = MustCreate(std::move(b));
  // Has nothing but a type, so it is what the {{nil}} filters have to find.
  Put("chasses", "nameless", Document{{"type", "Rack"}});
  // Shares the name a with a live chassis and is marked as deleted, so it must not appear in any
  // result.
  Put("chasses", "deleted", Document{{"name", "a"}, {"deletedAt", absl::Now()}});

  struct Case {
    const char* name;
    dao::ChassisFilter filter;
    std::vector<std::string> want;
  };
  // Builds a filter inside the table: the lambda passed in sets only the members its case is
  // about.
  auto with = [](auto set) {
    dao::ChassisFilter filter;
    set(filter);
    return filter;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {a.id, b.id, "nameless"}},
      {"tags only", with([](auto& f) { f.tag_ids = {"other"}; }), {a.id, b.id, "nameless"}},
      {"name nil", with([](auto& f) { f.name = "{{nil}}"; }), {"nameless"}},
      {"facility nil", with([](auto& f) { f.facility_id = "{{nil}}"; }), {a.id, "nameless"}},
      {"type", with([](auto& f) { f.type = "Blade"; }), {b.id}},
      {"ids replace id",
       with([&a, &b](auto& f) {
         // Both are set to show that the list wins. The deleted chassis stays out even though the
         // list names it.
         f.id = a.id;
         f.ids = {b.id, "deleted"};
       }),
       {b.id}},
      {"empty ids", with([&a](auto& f) { f.id = a.id; }), {a.id}},
      {"fields dotted path", with([](auto& f) { f.fields["oem.k"] = std::string("v"); }), {a.id}},
      {"fields operator ignored",
       with([](auto& f) { f.fields["$where"] = std::string("1"); }),
       {a.id, b.id, "nameless"}},
      {"fields nil",
       with([](auto& f) { f.fields["oem"] = std::string("{{nil}}"); }),
       {b.id, "nameless"}},
      {"owner user and creator",
       with([](auto& f) {
         // Both hold for a and b, since Create made u1 their owner by default. The chassis put in
         // directly has neither field and drops out.
         f.owner_user_id = "u1";
         f.created_by_user_id = "u1";
       }),
       {a.id, b.id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<model::Chassis>> found = store_->FindAllWhere(c.filter, {});
    ASSERT_TRUE(found.ok()) << found.status();
    std::vector<std::string> ids;
    for (const model::Chassis& chassis : *found) ids.push_back(chassis.id);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAreArray(c.want));
  }

  // MongoDB returns the identifier with a projection unless told otherwise, so id and name are
  // filled while the type, stored as Rack, reads as empty.
  absl::StatusOr<std::vector<model::Chassis>> projected =
      store_->FindAllWhere(with([&a](auto& f) { f.id = a.id; }), {{"name", 1}});
  ASSERT_TRUE(projected.ok()) << projected.status();
  ASSERT_EQ(projected->size(), 1u);
  EXPECT_EQ((*projected)[0].id, a.id);
  EXPECT_EQ((*projected)[0].name, "a");
  EXPECT_EQ((*projected)[0].type, "");
  EXPECT_TRUE((*projected)[0].tag_ids.empty());
}

// Create links devices, then the facility, then the group. Failing the middle step shows what
// remains on either side of it.
TEST_F(ChassesStoreTest, AFailureMidwayLeavesTheEarlierStepsAndReturnsTheError) {
  Put("devices", "d1");
  model::Chassis chassis = NewChassis("c");
  chassis.device_ids = {"d1"};
  chassis.facility_id = "f1";
  chassis.owner_group_id = "g1";
  // Fails a single update command, and only on "facilities", so the device update before it goes
  // through.
  FailNext(
      Document{{"command", "update"}, {"code", 2}, {"times", 1}, {"collection", "facilities"}});
  const absl::Status status = store_->Create(chassis);
  // Takes the failure setting away before the checks, so it cannot affect later commands.
  ClearFailures("update");
  EXPECT_FALSE(status.ok());
  EXPECT_FALSE(dao::IsErrNotFound(status));
  // The identifier was written into the caller's record before the failure, so the chassis can be
  // looked up although Create returned an error.
  EXPECT_TRUE(store_->FindByID(chassis.id).ok()) << "the chassis stays inserted";
  EXPECT_EQ(Text("devices", "d1", "chassis"), chassis.id) << "earlier steps stay";
  EXPECT_THAT(Texts("facilities", "f1", "chasses"), IsEmpty());
  EXPECT_THAT(Texts("groups", "g1", "chasses"), IsEmpty()) << "later steps do not run";
}

}  // namespace
}  // namespace vornal::mongo
