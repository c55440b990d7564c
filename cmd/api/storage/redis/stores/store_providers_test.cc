#include "cmd/api/storage/redis/stores/store_providers.h"

#include <prometheus/registry.h>

#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/chassis.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/model/facility.h"
#include "cmd/api/storage/model/group.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/redis/key_for_model.h"
#include "cmd/api/storage/redis/pipeline.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/stores/record_cache.h"
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"

namespace vornal::redis {
namespace {

using ::testing::ElementsAre;

// The stores as the composition root builds them, over the MongoDB development server (a
// database of this test's own) and the shared Redis.
class StoreProvidersTest : public ::testing::Test {
 protected:
  StoreProvidersTest() {
    absl::StatusOr<mongo::MongoUrl> url = mongo::ParseMongoUrl(vornal::testing::MongoUrlForTest());
    EXPECT_TRUE(url.ok()) << url.status();
    absl::StatusOr<std::unique_ptr<mongo::Database>> db =
        mongo::ConnectMongoDatabase(*url, registry_);
    EXPECT_TRUE(db.ok()) << db.status();
    db_ = *std::move(db);
    absl::StatusOr<ClientOptions> options = ParseRedisUrl(vornal::testing::RedisUrl());
    EXPECT_TRUE(options.ok()) << options.status();
    client_ = Client::Create(*options).value();
    evictor_ = std::make_unique<RedisRecordEvictor>(*client_);
    chasses_ = newChassesDAO(*db_, *client_);
    devices_ = newDevicesDAO(*db_, *client_);
    groups_ = newGroupsDAO(*db_, *client_);
    facilities_ = newFacilitiesDAO(*db_, *evictor_);
  }
  ~StoreProvidersTest() override { db_->DropForTest().IgnoreError(); }

  bool Cached(std::string_view kind, const std::string& id) {
    return client_->Do({"EXISTS", KeyForModel(kind, id)})->integer() == 1;
  }
  // Renames a record in MongoDB behind the stores' back.
  void RenameInMongo(std::string_view collection, const std::string& id, const std::string& name) {
    const absl::StatusOr<mongo::UpdateResult> updated =
        db_->GetCollection(collection)
            .UpdateOne(mongo::Document{{"_id", id}},
                       mongo::Document{{"$set", mongo::Document{{"name", name}}}});
    ASSERT_TRUE(updated.ok()) << updated.status();
    ASSERT_EQ(updated->matched, 1);
  }

  prometheus::Registry registry_;
  std::unique_ptr<mongo::Database> db_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<RedisRecordEvictor> evictor_;
  std::unique_ptr<dao::ChassesDAO> chasses_;
  std::unique_ptr<dao::DevicesDAO> devices_;
  std::unique_ptr<dao::GroupsDAO> groups_;
  std::unique_ptr<dao::FacilitiesDAO> facilities_;
};

TEST_F(StoreProvidersTest, ChassisIsReadFromRedisWithinItsLifetimeAndAFacilityNever) {
  model::Chassis chassis;
  chassis.name = "rack";
  chassis.type = "Rack";
  ASSERT_TRUE(chasses_->Create(chassis).ok());
  ASSERT_TRUE(Cached("chassis", chassis.id));
  RenameInMongo("chasses", chassis.id, "renamed");
  EXPECT_EQ(chasses_->FindByID(chassis.id)->name, "rack");

  model::Facility facility;
  facility.name = "site";
  ASSERT_TRUE(facilities_->Create(facility).ok());
  EXPECT_EQ(facilities_->FindByID(facility.id)->name, "site");
  RenameInMongo("facilities", facility.id, "renamed");
  EXPECT_EQ(facilities_->FindByID(facility.id)->name, "renamed");
  EXPECT_FALSE(Cached("facility", facility.id));
}

TEST_F(StoreProvidersTest, WritesKeepCachedReferencesRight) {
  model::Chassis chassis;
  chassis.name = "rack";
  chassis.type = "Rack";
  ASSERT_TRUE(chasses_->Create(chassis).ok());

  // The devices store adds the device to the chassis's list; the cache drops the chassis.
  model::Device device;
  device.name = "node";
  device.chassis_id = chassis.id;
  ASSERT_TRUE(devices_->Create(device).ok());
  EXPECT_FALSE(Cached("chassis", chassis.id));
  EXPECT_THAT(chasses_->FindByID(chassis.id)->device_ids, ElementsAre(device.id));

  // The uncached facilities store writes the group's list and tells the evictor.
  model::Group group;
  group.name = "ops";
  ASSERT_TRUE(groups_->Create(group).ok());
  ASSERT_TRUE(groups_->FindByID(group.id).ok());
  ASSERT_TRUE(Cached("group", group.id));
  model::Facility facility;
  facility.name = "site";
  facility.owner_group_id = group.id;
  ASSERT_TRUE(facilities_->Create(facility).ok());
  EXPECT_FALSE(Cached("group", group.id));
  EXPECT_THAT(groups_->FindByID(group.id)->facility_ids, ElementsAre(facility.id));
}

TEST_F(StoreProvidersTest, UpdateFieldsLeavesTheCacheShowingTheStoredDevice) {
  ASSERT_TRUE(db_->GetCollection("configs").InsertOne(mongo::Document{{"_id", "cfg-a"}}).ok());
  model::Device device;
  device.name = "node";
  ASSERT_TRUE(devices_->Create(device).ok());
  ASSERT_TRUE(devices_->FindByID(device.id).ok());
  ASSERT_TRUE(Cached("device", device.id));
  // Renamed after the caller read it: the entry from before must not survive, and the
  // caller's stale name must not be cached either.
  RenameInMongo("devices", device.id, "renamed");
  device.config_id = "cfg-a";
  ASSERT_TRUE(devices_->UpdateFields(device, {"config"}).ok());
  const absl::StatusOr<model::Device> cached = devices_->FindByID(device.id);
  ASSERT_TRUE(cached.ok()) << cached.status();
  EXPECT_EQ(cached->config_id, "cfg-a");
  EXPECT_EQ(cached->name, "renamed");
  EXPECT_EQ(cached->updated_at, device.updated_at);

  // A refused write leaves the entry as it was.
  device.config_id = "";
  EXPECT_FALSE(devices_->UpdateFields(device, {"chassis"}).ok());
  EXPECT_EQ(devices_->FindByID(device.id)->config_id, "cfg-a");
}

TEST_F(StoreProvidersTest, UpdateConfigAndReadAnswersAndCachesTheDeviceAsStored) {
  ASSERT_TRUE(db_->GetCollection("configs").InsertOne(mongo::Document{{"_id", "cfg-b"}}).ok());
  model::Device device;
  device.name = "node";
  ASSERT_TRUE(devices_->Create(device).ok());
  ASSERT_TRUE(devices_->FindByID(device.id).ok());
  ASSERT_TRUE(Cached("device", device.id));
  // A reader whose MongoDB read began before the write: its answer must not land after it.
  const std::string key = KeyForModel("device", device.id);
  const absl::StatusOr<cache_internal::WriteGuard> reader =
      cache_internal::TakeGuard(*client_, key);
  ASSERT_TRUE(reader.ok()) << reader.status();
  const model::Device read_before = *devices_->FindByID(device.id);
  // Renamed after the caller read it: the answer and the entry show the rename, and the
  // caller's stale name is not written back.
  RenameInMongo("devices", device.id, "renamed");
  device.config_id = "cfg-b";
  absl::StatusOr<model::Device> stored = dao::ErrNotFound();
  ASSERT_TRUE(devices_->UpdateConfigAndRead(device, stored).ok());
  ASSERT_TRUE(stored.ok()) << stored.status();
  EXPECT_EQ(stored->config_id, "cfg-b");
  EXPECT_EQ(stored->name, "renamed");
  EXPECT_EQ(stored->updated_at, device.updated_at);

  Pipeline late = client_->NewPipeline();
  cache_internal::QueueCheckedWrite(late, key, *reader, /*invalidates=*/false,
                                    unmarshal(read_before));
  ASSERT_TRUE(late.Exec().ok());
  const absl::StatusOr<model::Device> cached = devices_->FindByID(device.id);
  ASSERT_TRUE(cached.ok()) << cached.status();
  EXPECT_EQ(cached->config_id, "cfg-b");
  EXPECT_EQ(cached->name, "renamed");
  EXPECT_EQ(cached->updated_at, device.updated_at);

  // Deleted after the caller read it live: nothing written, and readers see the deletion.
  ASSERT_TRUE(db_->GetCollection("devices")
                  .UpdateOne(mongo::Document{{"_id", device.id}},
                             mongo::Document{{"$set", mongo::Document{{"deletedAt", absl::Now()}}}})
                  .ok());
  device.config_id = "cfg-c";
  EXPECT_TRUE(dao::IsErrNotFound(devices_->UpdateConfigAndRead(device, stored)));
  const absl::StatusOr<model::Device> after = devices_->FindByID(device.id);
  ASSERT_TRUE(after.ok()) << after.status();
  EXPECT_TRUE(after->deleted_at.has_value());
  EXPECT_EQ(after->config_id, "cfg-b");
}

}  // namespace
}  // namespace vornal::redis
