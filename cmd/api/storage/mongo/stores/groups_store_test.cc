/*
 * Exercises the groups store against the fixture's database and checks both sides of each
 * reference. Documents are seeded with Put, which bypasses the store, then changed through the
 * store, and read back raw with Text, Texts and Has. That way a test sees what was written to
 * users and other groups, not just what the store answers. The cases cover the upkeep over a
 * group's life, refused writes, failures part-way through, and the translation of filters.
 */
#include "cmd/api/storage/mongo/stores/groups_store.h"

#include <string>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// `db_` comes from the base class, so it exists before `store_` is built and is destroyed after
// it, as the store's borrowed reference requires.
class GroupsStoreTest : public StoreTest {
 protected:
  // The seeded groups count in every listing: "parent" has no parent and is top level, while
  // "child" names "elsewhere" and is not. The chassis gives the reference check one id that
  // exists.
  GroupsStoreTest() {
    for (const char* user : {"u", "v", "w", "x"}) Put("users", user);
    Put("groups", "parent");
    Put("groups", "child", Document{{"parent", "elsewhere"}});
    Put("chasses", "c1");
  }

  // Leaves the id empty, so that Create assigns one.
  static model::Group NewGroup(const std::string& name) {
    model::Group group;
    group.name = name;
    group.created_by_user_id = "u";
    group.updated_by_user_id = "u";
    return group;
  }

  // Works on a copy and returns it with the id and times that Create filled in. EXPECT is used
  // because ASSERT needs a function returning void; after a failure the test therefore carries on.
  model::Group MustCreate(model::Group group) {
    const absl::Status status = store_->Create(group);
    EXPECT_TRUE(status.ok()) << status;
    return group;
  }

  std::unique_ptr<MongoGroupsDAO> store_ = NewGroupsDAO(*db_);
};

TEST_F(GroupsStoreTest, CreateUpdateAndDeleteKeepBothSides) {
  model::Group group = NewGroup("g");
  group.owner_user_id = "u";
  group.member_user_ids = {"u", "v"};
  group.parent_group_id = "parent";
  group.child_group_ids = {"child"};
  group = MustCreate(std::move(group));
  EXPECT_EQ(group.id.size(), 20u);
  EXPECT_THAT(Texts("users", "u", "groups"), ElementsAre(group.id)) << "once, owner and member";
  EXPECT_THAT(Texts("users", "v", "groups"), ElementsAre(group.id));
  EXPECT_THAT(Texts("groups", "parent", "children"), ElementsAre(group.id));
  EXPECT_EQ(Text("groups", "child", "parent"), "elsewhere") << "children are not touched";

  // Hand the group from U (who stays a member) to W, and replace member V by X; list a second
  // child whose parent is this group.
  Put("groups", "mine", Document{{"parent", group.id}});
  // Update checks child references as well, so "mine" had to be stored before it is listed here.
  group.child_group_ids = {"child", "mine"};
  group.owner_user_id = "w";
  group.member_user_ids = {"u", "x"};
  group.updated_by_user_id = "w";
  ASSERT_TRUE(store_->Update(group).ok());
  EXPECT_THAT(Texts("users", "w", "groups"), ElementsAre(group.id));
  EXPECT_THAT(Texts("users", "u", "groups"), IsEmpty()) << "pulled as former owner";
  EXPECT_THAT(Texts("users", "v", "groups"), IsEmpty());
  EXPECT_THAT(Texts("users", "x", "groups"), ElementsAre(group.id));
  // The linked user carries the updater's id, "w", not that of the group's creator, "u".
  EXPECT_EQ(Text("users", "x", "updatedBy"), "w");
  EXPECT_THAT(Texts("groups", group.id, "members"), ElementsAre("u", "x"));

  ASSERT_TRUE(store_->DeleteSoftlyByID(group.id, "x").ok());
  EXPECT_THAT(Texts("groups", "parent", "children"), IsEmpty());
  EXPECT_THAT(Texts("users", "w", "groups"), IsEmpty());
  EXPECT_THAT(Texts("users", "x", "groups"), IsEmpty());
  EXPECT_FALSE(Has("groups", "mine", "parent")) << "the delete takes its children's parent away";
  EXPECT_EQ(Text("groups", "child", "parent"), "elsewhere") << "a listed group of another parent";
  // The document outlives a soft delete and is still found by id, while the listing below leaves
  // it out and counts "parent", "child" and "mine".
  EXPECT_TRUE(store_->FindByID(group.id)->deleted_at.has_value());
  EXPECT_THAT(*store_->FindAllWhere({}, {}), ::testing::SizeIs(3)) << "parent and children only";
}

// Each case breaks one kind of reference, in a new group and in a copy of a stored one, and
// expects both writes to be refused without a trace in either collection.
TEST_F(GroupsStoreTest, DanglingReferencesRefuseTheWriteAndWriteNothing) {
  const model::Group stored = MustCreate(NewGroup("stored"));
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*dangle)(model::Group&);
  };
  const Case cases[] = {
      {"parent", [](model::Group& g) { g.parent_group_id = "missing"; }},
      {"owner", [](model::Group& g) { g.owner_user_id = "missing"; }},
      {"member",
       [](model::Group& g) {
         // The existing id comes first, so the check has to look past it, and v must not gain the
         // group on the way.
         g.member_user_ids = {"v", "missing"};
       }},
      {"child", [](model::Group& g) { g.child_group_ids = {"missing"}; }},
      {"chassis",
       [](model::Group& g) {
         g.chassis_ids = {"c1", "missing"};
       }},
      {"device", [](model::Group& g) { g.device_ids = {"missing"}; }},
      {"facility", [](model::Group& g) { g.facility_ids = {"missing"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Snapshot({"groups", "users"});
    model::Group created = NewGroup("new");
    // Gives the other cases a valid member, which would show up in the snapshot if users were
    // linked before the check.
    created.member_user_ids = {"v"};
    c.dangle(created);
    EXPECT_TRUE(IsContractNotFound(store_->Create(created)));
    model::Group updated = stored;
    c.dangle(updated);
    EXPECT_TRUE(IsContractNotFound(store_->Update(updated)));
    EXPECT_EQ(Snapshot({"groups", "users"}), before);
  }
}

TEST_F(GroupsStoreTest, VanishedMembersEndUpdatesAndDeletesWithTheirTexts) {
  model::Group group = NewGroup("g");
  group.member_user_ids = {"v"};
  group.parent_group_id = "parent";
  group = MustCreate(std::move(group));
  ASSERT_TRUE(db_->GetCollection("users").DeleteOne(Document{{"_id", "v"}}).ok());

  // The new list is empty, so the reference check passes and the error comes from pulling the
  // group from the vanished v. By then the replacement is stored, without members.
  group.member_user_ids = {};
  EXPECT_EQ(store_->Update(group).message(), "Failed locating referenced member user");
  group.member_user_ids = {"v"};
  // Without v back in place the check would refuse the update. The stored list is empty now, so
  // this update adds v afresh.
  Put("users", "v");
  ASSERT_TRUE(store_->Update(group).ok());
  ASSERT_TRUE(db_->GetCollection("users").DeleteOne(Document{{"_id", "v"}}).ok());
  // The mark and the parent's upkeep come before the members, so both are done when v turns out to
  // be missing.
  EXPECT_EQ(store_->DeleteSoftlyByID(group.id, "u").message(), "Failed locating referencing user");
  EXPECT_THAT(Texts("groups", "parent", "children"), IsEmpty()) << "earlier steps stay";
  EXPECT_TRUE(Has("groups", group.id, "deletedAt"));
}

// Groups are partly seeded directly, to set deletion marks and owners without touching any user.
// `top` and `below` were created by "u" yet are absent from the owner-or-member results: creating
// a group does not count as belonging to it.
TEST_F(GroupsStoreTest, FiltersTranslateTermByTerm) {
  model::Group top = MustCreate(NewGroup("top"));
  model::Group below = NewGroup("below");
  below.parent_group_id = top.id;
  below = MustCreate(std::move(below));
  Put("groups", "deleted", Document{{"deletedAt", absl::Now()}});
  Put("groups", "owned", Document{{"ownerUser", "u"}, {"members", Array{"v"}}});
  Put("groups", "membered", Document{{"ownerUser", "v"}, {"members", Array{"w", "u"}}});
  Put("groups", "deleted of u",
      Document{{"ownerUser", "v"}, {"members", Array{"u"}}, {"deletedAt", absl::Now()}});

  struct Case {
    const char* name;
    dao::GroupFilter filter;
    std::vector<std::string> want;
  };
  dao::GroupFilter top_level;
  // Asks for groups without a parent, which rules out `below` and the seeded "child".
  top_level.parent_group_id = "{{nil}}";
  dao::GroupFilter by_name;
  by_name.name = "below";
  dao::GroupFilter by_field;
  // Free fields go by their stored name, "parent", not by the name of the model's member.
  by_field.fields["parent"] = top.id;
  dao::GroupFilter of_u;
  of_u.owner_or_member_of_user_id = "u";
  dao::GroupFilter of_u_deleted_too = of_u;
  of_u_deleted_too.with_deleted = true;
  dao::GroupFilter deleted_too;
  deleted_too.with_deleted = true;
  deleted_too.parent_group_id = "{{nil}}";
  const Case cases[] = {
      {"top level", top_level, {"parent", top.id, "owned", "membered"}},
      {"owner or member", of_u, {"owned", "membered"}},
      {"owner or member, deleted too", of_u_deleted_too, {"owned", "membered", "deleted of u"}},
      {"top level, deleted too",
       deleted_too,
       {"parent", top.id, "owned", "membered", "deleted", "deleted of u"}},
      {"name", by_name, {below.id}},
      {"field", by_field, {below.id}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<model::Group>> found = store_->FindAllWhere(c.filter, {});
    ASSERT_TRUE(found.ok()) << found.status();
    std::vector<std::string> ids;
    // Ids are collected to be compared in any order, as the listing is given no sort.
    for (const model::Group& group : *found) ids.push_back(group.id);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace vornal::mongo
