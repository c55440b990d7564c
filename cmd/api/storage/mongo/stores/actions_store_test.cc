/*
 * Runs the actions store against the fixture's database and checks both the returned records and
 * the raw documents. Three devices are inserted up front, one of them soft-deleted, and the tests
 * create actions that refer to them. The listing and deletion tests name actions by verb, so
 * results can be compared without knowing the generated ids.
 */
#include "cmd/api/storage/mongo/stores/actions_store.h"

#include <string>
#include <vector>

#include "cmd/api/storage/mongo/stores/store_test_fixture.h"

namespace vornal::mongo {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

class ActionsStoreTest : public StoreTest {
 protected:
  ActionsStoreTest() {
    Insert("devices", Document{{"_id", "d1"}});
    Insert("devices", Document{{"_id", "d2"}});
    Insert("devices", Document{{"_id", "gone"}, {"deletedAt", absl::Now()}});
  }

  // Returns the id the store gave the action. A failed create is recorded with EXPECT, so the test
  // goes on with whatever id the record then has.
  std::string CreateFor(std::vector<std::string> devices, const std::string& verb) {
    model::Action action;
    action.device_ids = model::List<std::string>(devices);
    action.verb = verb;
    action.created_by_user_id = "u1";
    const absl::Status status = store_->Create(action);
    EXPECT_TRUE(status.ok()) << status;
    return action.id;
  }

  std::vector<std::string> Verbs(const absl::StatusOr<std::vector<model::Action>>& actions) {
    EXPECT_TRUE(actions.ok()) << actions.status();
    std::vector<std::string> verbs;
    if (actions.ok()) {
      for (const model::Action& action : *actions) verbs.push_back(action.verb);
    }
    return verbs;
  }

  // Initialised after the base class, which supplies db_, and before the constructor body that
  // inserts the devices.
  std::unique_ptr<MongoActionsDAO> store_ = NewActionsDAO(*db_);
};

TEST_F(ActionsStoreTest, EnsuresItsIndexes) {
  EXPECT_EQ(IndexNames("actions"), (std::set<std::string>{"_id_", "chasses_1", "createdBy_1",
                                                          "deletedAt_1", "devices_1"}));
}

TEST_F(ActionsStoreTest, CreateChecksDevicesAndFillsTheRecord) {
  model::Action missing;
  missing.device_ids = model::List<std::string>({"d1", "nope"});
  // d1 exists, so this fails on "nope" alone: one missing device rejects the whole action, and
  // nothing is inserted.
  EXPECT_THAT(store_->Create(missing), IsNotFound());
  EXPECT_EQ(Count("actions"), 0);

  // A soft-deleted device still counts as existing.
  model::Action action;
  action.device_ids = model::List<std::string>({"gone"});
  action.verb = "reboot";
  action.metadata["delay"] = "5";
  ASSERT_TRUE(store_->Create(action).ok());
  EXPECT_EQ(action.id.size(), 20u);
  EXPECT_FALSE(action.created_at.IsZero());
  const Document stored = Stored("actions", action.id);
  // Neither field is written as null or zero; both are absent from a fresh action's document.
  EXPECT_FALSE(stored.Find("updatedAt").has_value());
  EXPECT_FALSE(stored.Find("deletedAt").has_value());

  absl::StatusOr<model::Action> found = store_->FindByID(action.id);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->created_at, action.created_at);
  EXPECT_EQ(found->metadata.at("delay"), "5");
}

TEST_F(ActionsStoreTest, ListingsByExample) {
  CreateFor({"d1"}, "one");
  CreateFor({"d1", "d2"}, "both");
  CreateFor({"d2"}, "two");
  // Shares d1 with "one" and "both", so it would show up in the one-device case if deleted actions
  // were listed.
  const std::string deleted = CreateFor({"d1"}, "deleted");
  ASSERT_TRUE(store_->DeleteSoftlyByID(deleted, "u2").ok());

  struct Case {
    const char* name;
    std::vector<std::string> devices;
    bool null_example;
    std::vector<std::string> verbs;
  };
  const Case cases[] = {
      {"no example", {}, true, {"one", "both", "two"}},
      {"no devices", {}, false, {"one", "both", "two"}},
      {"one device", {"d1"}, false, {"one", "both"}},
      {"two devices are no condition", {"d1", "d2"}, false, {"one", "both", "two"}},
      {"unknown device", {"d9"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Action example;
    example.device_ids = model::List<std::string>(c.devices);
    // No stored action has this verb, so a condition on it would empty every listing.
    example.verb = "ignored";
    EXPECT_THAT(Verbs(store_->FindAllWhere(c.null_example ? nullptr : &example)),
                UnorderedElementsAreArray(c.verbs));
  }
  EXPECT_THAT(Verbs(store_->FindAll()), UnorderedElementsAreArray({"one", "both", "two"}));
}

TEST_F(ActionsStoreTest, SoftDeleteMarksWithoutLookingFirst) {
  EXPECT_THAT(store_->DeleteSoftlyByID("nope", "u2"), IsNotFound());
  EXPECT_THAT(store_->FindByID("nope").status(), IsNotFound());

  const std::string id = CreateFor({"d1"}, "reboot");
  ASSERT_TRUE(store_->DeleteSoftlyByID(id, "u2").ok());
  absl::StatusOr<model::Action> found = store_->FindByID(id);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->deleted_at.has_value());
  EXPECT_EQ(found->deleted_by_user_id, "u2");
  // The marked action drops out of the listing, though FindByID above still returned it.
  EXPECT_THAT(Verbs(store_->FindAll()), ElementsAre());
  // A second delete renews the mark.
  ASSERT_TRUE(store_->DeleteSoftlyByID(id, "u3").ok());
  EXPECT_EQ(store_->FindByID(id)->deleted_by_user_id, "u3");
}

}  // namespace
}  // namespace vornal::mongo
