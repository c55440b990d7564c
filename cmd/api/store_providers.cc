#include "cmd/api/store_providers.h"

#include "cmd/api/device_online_heartbeat.h"
#include "cmd/api/storage/mongo/stores/chasses_store.h"
#include "cmd/api/storage/mongo/stores/configs_store.h"
#include "cmd/api/storage/mongo/stores/devices_store.h"
#include "cmd/api/storage/mongo/stores/facilities_store.h"
#include "cmd/api/storage/mongo/stores/groups_store.h"
#include "cmd/api/storage/redis/stores/redis_chasses_dao.h"
#include "cmd/api/storage/redis/stores/redis_configs_dao.h"
#include "cmd/api/storage/redis/stores/redis_devices_dao.h"
#include "cmd/api/storage/redis/stores/redis_groups_dao.h"
#include "cmd/api/storage/redis/stores/redis_state_dao.h"

namespace vornal::app {

std::unique_ptr<dao::ChassesDAO> newChassesDAO(const mongo::Database& db,
                                               redis::Client& redisClient) {
  return std::make_unique<redis::RedisChassesDAO>(redisClient, mongo::NewChassesDAO(db));
}

std::unique_ptr<dao::ConfigsDAO> newConfigsDAO(const mongo::Database& db,
                                               redis::Client& redisClient) {
  return std::make_unique<redis::RedisConfigsDAO>(redisClient, mongo::NewConfigsDAO(db));
}

std::unique_ptr<dao::DevicesDAO> newDevicesDAO(const mongo::Database& db,
                                               redis::Client& redisClient) {
  return std::make_unique<redis::RedisDevicesDAO>(redisClient, mongo::NewDevicesDAO(db));
}

std::unique_ptr<dao::GroupsDAO> newGroupsDAO(const mongo::Database& db,
                                             redis::Client& redisClient) {
  return std::make_unique<redis::RedisGroupsDAO>(redisClient, mongo::NewGroupsDAO(db));
}

std::unique_ptr<dao::FacilitiesDAO> newFacilitiesDAO(const mongo::Database& db,
                                                     dao::CachedRecordEvictor& evictor) {
  return mongo::NewFacilitiesDAO(db, &evictor);
}

std::unique_ptr<dao::StateDAO> newStateDAO(redis::Client& redisClient) {
  return redis::NewStateDAO(redisClient, DeviceOnlineHeartbeatSecs());
}

}  // namespace vornal::app
