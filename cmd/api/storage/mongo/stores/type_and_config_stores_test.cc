// The chassis-type, device-type and configuration stores: catalogue entries and configurations
// that only ever get created, looked up and (types only) replaced.
#include <string>
#include <vector>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/error.h"
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"
#include "cmd/api/storage/mongo/stores/configs_store.h"
#include "cmd/api/storage/mongo/stores/device_types_store.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Holds the three stores over the one database of the fixture; each works in its own collection,
// and the tests read documents back directly where a store does not show them.
class TypeAndConfigStoresTest : public StoreTest {
 protected:
  // Stores the type and returns the record as Create left it. The model is derived from the id, so
  // "a" gets "m-a", which later shows whether a stored document was overwritten. Failure is
  // reported with EXPECT because ASSERT cannot be used in a function that returns a value.
  model::ChassisType NewChassisType(const std::string& id, const std::string& type) {
    model::ChassisType chassis_type;
    chassis_type.id = id;
    chassis_type.type = type;
    chassis_type.model = "m-" + id;
    chassis_type.created_by_user_id = "admin";
    chassis_type.updated_by_user_id = "admin";
    const absl::Status status = chassis_types_->Create(chassis_type);
    EXPECT_TRUE(status.ok()) << status;
    return chassis_type;
  }

  // Does not store the record. Two calls with the same agent give the same hash, and a test that
  // sets further content afterwards, such as file ids, has to compute the hash again.
  static model::Config NewConfig(const std::string& agent) {
    model::Config config;
    config.agent_id = agent;
    absl::StatusOr<model::Bytes> hash = config.ComputeHash();
    EXPECT_TRUE(hash.ok()) << hash.status();
    config.hash = *hash;
    return config;
  }

  std::unique_ptr<MongoChassisTypesDAO> chassis_types_ = NewChassisTypesDAO(*db_);
  std::unique_ptr<MongoDeviceTypesDAO> device_types_ = NewDeviceTypesDAO(*db_);
  std::unique_ptr<MongoConfigsDAO> configs_ = NewConfigsDAO(*db_);
};

// Ids and type are separate conditions, and leaving one out of the filter lifts it.
TEST_F(TypeAndConfigStoresTest, ChassisTypeListingsSelectByIdsAndType) {
  NewChassisType("a", "Blade");
  NewChassisType("b", "Rack");
  NewChassisType("c", "Blade");
  NewChassisType("d", "Blade");
  // Put in directly to get a document with a deletion mark.
  Put("chassisTypes", "deleted", Document{{"type", "Blade"}, {"deletedAt", absl::Now()}});

  struct Case {
    const char* name;
    dao::ChassisTypeFilter filter;
    std::vector<std::string> want;
  };
  // In the second case "b" drops out for its type and "d" for its id, though "d" is a "Blade" too.
  // An empty id list means no condition on ids, not that nothing matches.
  const Case cases[] = {
      {"empty: the whole catalogue, deleted ones too", {}, {"a", "b", "c", "d", "deleted"}},
      {"ids and type", {{"a", "b", "c"}, "Blade"}, {"a", "c"}},
      {"type only", {{}, "Rack"}, {"b"}},
      {"ids only", {{"b", "d"}, std::nullopt}, {"b", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<std::vector<model::ChassisType>> found = chassis_types_->FindAllWhere(c.filter);
    ASSERT_TRUE(found.ok()) << found.status();
    std::vector<std::string> ids;
    for (const model::ChassisType& type : *found) ids.push_back(type.id);
    EXPECT_THAT(ids, UnorderedElementsAreArray(c.want));
  }
  // The four created types and the one marked deleted.
  EXPECT_EQ(chassis_types_->FindAll()->size(), 5u);
}

// A refused write must leave the catalogue as it was, whether it is a second creation or an update
// of an unknown id.
TEST_F(TypeAndConfigStoresTest, TypesRefuseTakenIdentifiersAndUnknownUpdates) {
  model::ChassisType stored = NewChassisType("a", "Blade");
  model::ChassisType again = stored;
  // The id stays "a" while the model differs, so an overwrite would show in the lookup below.
  again.model = "other";
  const absl::Status duplicate = chassis_types_->Create(again);
  EXPECT_TRUE(IsDuplicateKeyError(duplicate)) << duplicate;
  EXPECT_EQ(chassis_types_->FindByID("a")->model, "m-a");

  // Comparing both collections before and after catches an update that inserts the unknown record
  // as well as one that changes another.
  const std::string before = Snapshot({"chassisTypes", "deviceTypes"});
  model::ChassisType unknown_chassis_type = stored;
  unknown_chassis_type.id = "unknown";
  EXPECT_TRUE(IsContractNotFound(chassis_types_->Update(unknown_chassis_type)));
  model::DeviceType unknown_device_type;
  unknown_device_type.id = "unknown";
  EXPECT_TRUE(IsContractNotFound(device_types_->Update(unknown_device_type)));
  EXPECT_EQ(Snapshot({"chassisTypes", "deviceTypes"}), before);
  EXPECT_TRUE(IsContractNotFound(device_types_->FindByID("unknown").status()));

  stored.model = "changed";
  ASSERT_TRUE(chassis_types_->Update(stored).ok());
  EXPECT_EQ(chassis_types_->FindByID("a")->model, "changed");
}

// Covers a type that brings its own id and one that leaves it to the store.
TEST_F(TypeAndConfigStoresTest, DeviceTypesListTheWholeCatalogue) {
  model::DeviceType with_id;
  with_id.id = "dt1";
  with_id.model = "m";
  ASSERT_TRUE(device_types_->Create(with_id).ok());
  model::DeviceType without_id;
  ASSERT_TRUE(device_types_->Create(without_id).ok());
  // Create writes the generated id of 20 characters and the creation time back into the caller's
  // record, and the listing below is compared with that id.
  EXPECT_EQ(without_id.id.size(), 20u);
  EXPECT_FALSE(without_id.created_at.IsZero());
  absl::StatusOr<std::vector<model::DeviceType>> all = device_types_->FindAllWhere({});
  ASSERT_TRUE(all.ok()) << all.status();
  std::vector<std::string> ids;
  for (const model::DeviceType& type : *all) ids.push_back(type.id);
  EXPECT_THAT(ids, UnorderedElementsAre("dt1", without_id.id));
}

// Takes one configuration through creation, a refused duplicate, lookup by hash and soft deletion.
TEST_F(TypeAndConfigStoresTest, ConfigurationsAreFoundByTheirExactHash) {
  model::Config config = NewConfig("agent1");
  // An id given by the caller is kept. Setting it after the hash was computed is fine here, as the
  // hash is not computed again.
  config.id = "fixedconfig000000001";
  ASSERT_TRUE(configs_->Create(config).ok());
  EXPECT_EQ(config.id, "fixedconfig000000001");
  EXPECT_FALSE(config.created_at.IsZero());
  EXPECT_FALSE(Has("configs", config.id, "updatedAt"));

  // The copy has no id of its own set, just the same agent and so the same hash, which is what
  // gets it refused.
  model::Config copy = NewConfig("agent1");
  const absl::Status duplicate = configs_->Create(copy);
  EXPECT_TRUE(IsDuplicateKeyError(duplicate)) << duplicate;
  EXPECT_FALSE(Get("configs", copy.id).has_value());

  // One byte short of the stored hash: a lookup that accepted a leading part would find the
  // configuration.
  model::Bytes prefix(config.hash.begin(), config.hash.end() - 1);
  EXPECT_TRUE(IsContractNotFound(configs_->FindByHash(prefix).status()));

  // The deletion only marks the document, so it can still be found by hash and by id, with the
  // mark showing in the record.
  ASSERT_TRUE(configs_->DeleteSoftlyByID(config.id, "u1").ok());
  EXPECT_EQ(Text("configs", config.id, "deletedBy"), "u1");
  absl::StatusOr<model::Config> found = configs_->FindByHash(config.hash);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->id, config.id);
  EXPECT_TRUE(found->deleted_at.has_value());
  EXPECT_EQ(found->hash, config.hash);
  EXPECT_TRUE(configs_->FindByID(config.id)->deleted_at.has_value());
  EXPECT_TRUE(IsContractNotFound(configs_->DeleteSoftlyByID("unknown", "u1")));
}

// A configuration can name several files, and a listing by file id takes those that have the id
// among them.
TEST_F(TypeAndConfigStoresTest, ConfigurationsAreListedByTheFilesTheyName) {
  model::Config first = NewConfig("agent1");
  first.file_ids = {"fileA", "fileB"};
  // The file ids were set after NewConfig computed the hash, so it is computed afresh before the
  // record is stored.
  first.hash = *first.ComputeHash();
  model::Config second = NewConfig("agent2");
  second.file_ids = {"fileB"};
  second.hash = *second.ComputeHash();
  // Names no files; it is there to show that an empty file id does not select such a
  // configuration.
  model::Config none = NewConfig("agent3");
  for (model::Config* config : {&first, &second, &none}) ASSERT_TRUE(configs_->Create(*config).ok());
  ASSERT_TRUE(configs_->DeleteSoftlyByID(second.id, "u1").ok());

  struct Case {
    const char* name;
    const char* file_id;
    std::vector<std::string> want;
  };
  // "fileB" is named by both configurations, and "second" is listed although it was deleted above.
  // An id that nobody names gives an empty list, not an error.
  const Case cases[] = {
      {"one configuration", "fileA", {first.id}},
      {"deleted ones too", "fileB", {first.id, second.id}},
      {"none", "fileC", {}},
      {"an empty identifier matches nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const absl::StatusOr<std::vector<model::Config>> found = configs_->FindAllByFileID(c.file_id);
    ASSERT_TRUE(found.ok()) << found.status();
    std::vector<std::string> ids;
    for (const model::Config& config : *found) ids.push_back(config.id);
    EXPECT_THAT(ids, ::testing::UnorderedElementsAreArray(c.want));
  }
}

}  // namespace
}  // namespace vornal::mongo
