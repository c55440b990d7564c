#ifndef VORNAL_CMD_API_STORE_PROVIDERS_H_
#define VORNAL_CMD_API_STORE_PROVIDERS_H_

// The stores that the composition root does not build with their constructors alone: the
// kinds read through the Redis record cache, the facilities store (uncached, telling the cache
// which groups and teams it wrote) and the online-agent state.
//
// Each returns the store as its contract. REQUIRES: `db`, `redisClient` and `evictor` outlive
// the stores.

#include <memory>

#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"

namespace vornal::app {

// The MongoDB store of the kind behind the Redis read-through cache of the same contract.
std::unique_ptr<dao::ChassesDAO> newChassesDAO(const mongo::Database& db,
                                               redis::Client& redisClient);
std::unique_ptr<dao::ConfigsDAO> newConfigsDAO(const mongo::Database& db,
                                               redis::Client& redisClient);
std::unique_ptr<dao::DevicesDAO> newDevicesDAO(const mongo::Database& db,
                                               redis::Client& redisClient);
std::unique_ptr<dao::GroupsDAO> newGroupsDAO(const mongo::Database& db, redis::Client& redisClient);

// The MongoDB facilities store, never cached; it hands the groups and teams whose lists it
// writes to `evictor`.
std::unique_ptr<dao::FacilitiesDAO> newFacilitiesDAO(const mongo::Database& db,
                                                     dao::CachedRecordEvictor& evictor);

// The Redis online-agent state with the period of device-online-heartbeat-secs (a period below
// 2 seconds ends the start-up; see DeviceOnlineHeartbeatSecs).
std::unique_ptr<dao::StateDAO> newStateDAO(redis::Client& redisClient);

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_STORE_PROVIDERS_H_
