#ifndef VORNAL_INTERNAL_AGENTRECONFIG_STORES_TEST_FIXTURE_H_
#define VORNAL_INTERNAL_AGENTRECONFIG_STORES_TEST_FIXTURE_H_

// The stores of the agent gateway's tests as the composition root builds them: the cached
// stores over the MongoDB development server (a database of each test's own) and the shared
// Redis, so that every record read back goes through the record cache as in production.

#include <prometheus/registry.h>

#include <memory>
#include <string>

#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/model/device.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/mongo/stores/fan_profiles_store.h"
#include "cmd/api/storage/mongo/stores/files_store.h"
#include "cmd/api/storage/mongo/stores/lambdas_store.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/service_instances_store.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/redis_url.h"
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"
#include "cmd/api/storage/redis/stores/store_providers.h"
#include "gtest/gtest.h"
#include "tests/fixtures/servers.h"

namespace vornal::agentreconfig::testing {

// Small cap of the file store, so that a script over it is cheap to make.
inline constexpr std::uint64_t kTestMaxFileBytes = 64 * 1024;

class GatewayStoresTest : public ::testing::Test {
 protected:
  GatewayStoresTest() {
    absl::StatusOr<mongo::MongoUrl> url = mongo::ParseMongoUrl(vornal::testing::MongoUrlForTest());
    EXPECT_TRUE(url.ok()) << url.status();
    absl::StatusOr<std::unique_ptr<mongo::Database>> db =
        mongo::ConnectMongoDatabase(*url, registry_);
    EXPECT_TRUE(db.ok()) << db.status();
    db_ = *std::move(db);
    absl::StatusOr<redis::ClientOptions> options =
        redis::ParseRedisUrl(vornal::testing::RedisUrl());
    EXPECT_TRUE(options.ok()) << options.status();
    redis_ = redis::Client::Create(*options).value();
    evictor_ = std::make_unique<redis::RedisRecordEvictor>(*redis_);
    chasses_ = redis::newChassesDAO(*db_, *redis_);
    configs_ = redis::newConfigsDAO(*db_, *redis_);
    devices_ = redis::newDevicesDAO(*db_, *redis_);
    facilities_ = redis::newFacilitiesDAO(*db_, *evictor_);
    groups_ = redis::newGroupsDAO(*db_, *redis_);
    hats_ = redis::newHatsDAO(*db_, *redis_, *evictor_);
    teams_ = redis::newTeamsDAO(*db_, *redis_, *evictor_);
    fan_profiles_ = mongo::NewFanProfilesDAO(*db_, evictor_.get());
    files_ = mongo::NewFilesDAO(*db_, kTestMaxFileBytes);
    lambdas_ = mongo::NewLambdasDAO(*db_);
    service_instances_ = mongo::NewServiceInstancesDAO(*db_, evictor_.get());
  }
  ~GatewayStoresTest() override { db_->DropForTest().IgnoreError(); }

  // A fresh agent identifier: tests that share one Redis never see each other's channels.
  static std::string NewAgentID() { return "agent-" + mongo::NewRecordID(); }

  // Inserts {"_id": id} followed by `fields` into `collection`, behind the stores' back.
  void Put(std::string_view collection, const std::string& id,
           const mongo::Document& fields = mongo::Document()) {
    mongo::Document document{{"_id", id}};
    for (const auto& [key, value] : fields.view()) document.Append(key, value);
    ASSERT_TRUE(db_->GetCollection(collection).InsertOne(document).ok());
  }

  // A stored device with a fresh agent identifier, created by `change` applied first.
  template <typename Change>
  model::Device MakeDevice(Change change) {
    model::Device device;
    device.agent_id = NewAgentID();
    device.name = "node";
    change(device);
    const absl::Status created = devices_->Create(device);
    EXPECT_TRUE(created.ok()) << created;
    return device;
  }
  model::Device MakeDevice() {
    return MakeDevice([](model::Device&) {});
  }

  prometheus::Registry registry_;
  std::unique_ptr<mongo::Database> db_;
  std::unique_ptr<redis::Client> redis_;
  std::unique_ptr<redis::RedisRecordEvictor> evictor_;
  std::unique_ptr<dao::ChassesDAO> chasses_;
  std::unique_ptr<dao::ConfigsDAO> configs_;
  std::unique_ptr<dao::DevicesDAO> devices_;
  std::unique_ptr<dao::FacilitiesDAO> facilities_;
  std::unique_ptr<dao::GroupsDAO> groups_;
  std::unique_ptr<dao::HatsDAO> hats_;
  std::unique_ptr<dao::TeamsDAO> teams_;
  std::unique_ptr<dao::FanProfilesDAO> fan_profiles_;
  std::unique_ptr<dao::FilesDAO> files_;
  std::unique_ptr<dao::LambdasDAO> lambdas_;
  std::unique_ptr<dao::ServiceInstancesDAO> service_instances_;
};

}  // namespace vornal::agentreconfig::testing

#endif  // VORNAL_INTERNAL_AGENTRECONFIG_STORES_TEST_FIXTURE_H_
