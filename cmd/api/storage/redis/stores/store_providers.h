#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_STORE_PROVIDERS_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_STORE_PROVIDERS_H_

// The providers of the composition root for the stores that the Redis record cache decides
// on: each cached kind is its MongoDB store (indexes ensured, or a fatal line) wrapped by the
// cache of the same contract, and the facilities store, never cached, tells the cache what
// it writes. Each runs once at start-up; the stores live until the process ends.
//
// REQUIRES: `db`, `redis_client` and `evictor` outlive the stores.

#include <cstdint>
#include <memory>

#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"

namespace vornal::redis {

std::unique_ptr<dao::ChassesDAO> newChassesDAO(const mongo::Database& db, Client& redis_client);
std::unique_ptr<dao::ConfigsDAO> newConfigsDAO(const mongo::Database& db, Client& redis_client);
std::unique_ptr<dao::DevicesDAO> newDevicesDAO(const mongo::Database& db, Client& redis_client);
std::unique_ptr<dao::GroupsDAO> newGroupsDAO(const mongo::Database& db, Client& redis_client);
// The HAT and team stores also write devices and chassis that their own records do not list
// (a HAT's previous device, the records a deleted team hands over): those go to `evictor`.
std::unique_ptr<dao::HatsDAO> newHatsDAO(const mongo::Database& db, Client& redis_client,
                                         dao::CachedRecordEvictor& evictor);
std::unique_ptr<dao::TeamsDAO> newTeamsDAO(const mongo::Database& db, Client& redis_client,
                                           dao::CachedRecordEvictor& evictor);
// Never cached; the groups and teams whose lists it writes go to `evictor`.
std::unique_ptr<dao::FacilitiesDAO> newFacilitiesDAO(const mongo::Database& db,
                                                     dao::CachedRecordEvictor& evictor);
// `heartbeat_secs`: device-online-heartbeat-secs as the start-up read and checked it.
std::unique_ptr<dao::StateDAO> newStateDAO(Client& redis_client, std::uint8_t heartbeat_secs);

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_STORE_PROVIDERS_H_
