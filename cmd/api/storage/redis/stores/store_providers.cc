/*
 * Builds the stores that the rest of the process uses through their DAO interfaces. For a cached
 * kind the MongoDB store is made first and handed to the Redis wrapper, which then owns it, so
 * callers hold a single object and reach the database through the cache. Facilities come straight
 * from MongoDB, and the online state needs Redis alone.
 */
#include "cmd/api/storage/redis/stores/store_providers.h"

#include "cmd/api/storage/mongo/stores/chasses_store.h"
#include "cmd/api/storage/mongo/stores/configs_store.h"
#include "cmd/api/storage/mongo/stores/devices_store.h"
#include "cmd/api/storage/mongo/stores/facilities_store.h"
#include "cmd/api/storage/mongo/stores/groups_store.h"
#include "cmd/api/storage/mongo/stores/hats_store.h"
#include "cmd/api/storage/mongo/stores/teams_store.h"
#include "cmd/api/storage/redis/stores/redis_chasses_dao.h"
#include "cmd/api/storage/redis/stores/redis_configs_dao.h"
#include "cmd/api/storage/redis/stores/redis_devices_dao.h"
#include "cmd/api/storage/redis/stores/redis_groups_dao.h"
#include "cmd/api/storage/redis/stores/redis_hats_dao.h"
#include "cmd/api/storage/redis/stores/redis_state_dao.h"
#include "cmd/api/storage/redis/stores/redis_teams_dao.h"

namespace vornal::redis {

std::unique_ptr<dao::ChassesDAO> newChassesDAO(const mongo::Database& db, Client& redis_client) {
  return std::make_unique<RedisChassesDAO>(redis_client, mongo::NewChassesDAO(db));
}

std::unique_ptr<dao::ConfigsDAO> newConfigsDAO(const mongo::Database& db, Client& redis_client) {
  return std::make_unique<RedisConfigsDAO>(redis_client, mongo::NewConfigsDAO(db));
}

std::unique_ptr<dao::DevicesDAO> newDevicesDAO(const mongo::Database& db, Client& redis_client) {
  return std::make_unique<RedisDevicesDAO>(redis_client, mongo::NewDevicesDAO(db));
}

std::unique_ptr<dao::GroupsDAO> newGroupsDAO(const mongo::Database& db, Client& redis_client) {
  return std::make_unique<RedisGroupsDAO>(redis_client, mongo::NewGroupsDAO(db));
}

std::unique_ptr<dao::HatsDAO> newHatsDAO(const mongo::Database& db, Client& redis_client,
                                         dao::CachedRecordEvictor& evictor) {
  // The evictor goes to the inner MongoDB store and not to the wrapper, because it is the store
  // that knows which other records a write touched. It is passed as a plain pointer, so ownership
  // stays with the caller.
  return std::make_unique<RedisHatsDAO>(redis_client, mongo::NewHatsDAO(db, &evictor));
}

std::unique_ptr<dao::TeamsDAO> newTeamsDAO(const mongo::Database& db, Client& redis_client,
                                           dao::CachedRecordEvictor& evictor) {
  return std::make_unique<RedisTeamsDAO>(redis_client, mongo::NewTeamsDAO(db, &evictor));
}

std::unique_ptr<dao::FacilitiesDAO> newFacilitiesDAO(const mongo::Database& db,
                                                     dao::CachedRecordEvictor& evictor) {
  // No Redis client is taken, as reads go to the database each time; the evictor is the one link
  // to the cache.
  return mongo::NewFacilitiesDAO(db, &evictor);
}

std::unique_ptr<dao::StateDAO> newStateDAO(Client& redis_client, std::uint8_t heartbeat_secs) {
  // Not a recursive call: the callee's name begins with a capital letter and is a different
  // function.
  return NewStateDAO(redis_client, heartbeat_secs);
}

}  // namespace vornal::redis
