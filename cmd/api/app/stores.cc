/*
 * Builds the full set of data stores from one MongoDB handle and one Redis client and returns them
 * as a single owning struct. The record evictor is made first, because several later factories
 * take it as an argument. What a factory is passed shows its backing: the database alone, the
 * Redis client alone, or the database together with the client, the evictor or both. The other
 * stores do not depend on each other, so their order here is free.
 */
#include "cmd/api/app/stores.h"

#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/stores/actions_store.h"
#include "cmd/api/storage/mongo/stores/agent_actions_store.h"
#include "cmd/api/storage/mongo/stores/api_keys_store.h"
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"
#include "cmd/api/storage/mongo/stores/device_types_store.h"
#include "cmd/api/storage/mongo/stores/fan_profiles_store.h"
#include "cmd/api/storage/mongo/stores/file_groups_store.h"
#include "cmd/api/storage/mongo/stores/files_store.h"
#include "cmd/api/storage/mongo/stores/hat_types_store.h"
#include "cmd/api/storage/mongo/stores/images_store.h"
#include "cmd/api/storage/mongo/stores/invites_store.h"
#include "cmd/api/storage/mongo/stores/lambda_trigger_types_store.h"
#include "cmd/api/storage/mongo/stores/lambdas_store.h"
#include "cmd/api/storage/mongo/stores/linked_accounts_store.h"
#include "cmd/api/storage/mongo/stores/netboot_profiles_store.h"
#include "cmd/api/storage/mongo/stores/payment_methods_store.h"
#include "cmd/api/storage/mongo/stores/pipelines_store.h"
#include "cmd/api/storage/mongo/stores/plans_store.h"
#include "cmd/api/storage/mongo/stores/redfish_computer_systems_store.h"
#include "cmd/api/storage/mongo/stores/redfish_ethernet_interfaces_store.h"
#include "cmd/api/storage/mongo/stores/roles_store.h"
#include "cmd/api/storage/mongo/stores/service_instances_store.h"
#include "cmd/api/storage/mongo/stores/services_store.h"
#include "cmd/api/storage/mongo/stores/ssh_keys_store.h"
#include "cmd/api/storage/mongo/stores/subscriptions_store.h"
#include "cmd/api/storage/mongo/stores/tags_store.h"
#include "cmd/api/storage/mongo/stores/templates_store.h"
#include "cmd/api/storage/mongo/stores/users_store.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/storage/redis/stores/redis_email_confirmation_tokens_dao.h"
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"
#include "cmd/api/storage/redis/stores/redis_tokens_dao.h"
#include "cmd/api/storage/redis/stores/store_providers.h"

namespace vornal::app {

Stores NewStores(const mongo::Database& db, redis::Client& redisClient, std::uint8_t heartbeat_secs,
                 std::uint64_t max_file_bytes) {
  Stores stores;
  stores.record_evictor = std::make_unique<redis::RedisRecordEvictor>(redisClient);
  // Refers to the heap object, not to the `unique_ptr` that owns it, so the address given to the
  // stores below stays valid when `stores` is moved to the caller. Resetting or replacing
  // `record_evictor` later would leave those stores with a dangling reference.
  dao::CachedRecordEvictor& evictor = *stores.record_evictor;
  stores.actions_dao = mongo::NewActionsDAO(db);
  stores.agent_actions_dao = mongo::NewAgentActionsDAO(db);
  stores.api_keys_dao = mongo::NewApiKeysDAO(db);
  stores.chasses_dao = redis::newChassesDAO(db, redisClient);
  stores.chassis_types_dao = mongo::NewChassisTypesDAO(db);
  stores.configs_dao = redis::newConfigsDAO(db, redisClient);
  stores.devices_dao = redis::newDevicesDAO(db, redisClient);
  stores.device_types_dao = mongo::NewDeviceTypesDAO(db);
  // Takes the evictor but no Redis client, unlike the chasses, configs, devices and groups stores,
  // which take the client and no evictor.
  stores.facilities_dao = redis::newFacilitiesDAO(db, evictor);
  // The `mongo` factories take the evictor by pointer, the `redis` ones by reference; it is the
  // same object in both cases.
  stores.fan_profiles_dao = mongo::NewFanProfilesDAO(db, &evictor);
  stores.file_groups_dao = mongo::NewFileGroupsDAO(db);
  stores.files_dao = mongo::NewFilesDAO(db, max_file_bytes);
  stores.groups_dao = redis::newGroupsDAO(db, redisClient);
  // Needs both: the client as well as the evictor, as the teams store does.
  stores.hats_dao = redis::newHatsDAO(db, redisClient, evictor);
  stores.hat_types_dao = mongo::NewHatTypesDAO(db);
  stores.images_dao = mongo::NewImagesDAO(db);
  stores.invites_dao = mongo::NewInvitesDAO(db);
  stores.lambdas_dao = mongo::NewLambdasDAO(db);
  stores.lambda_trigger_types_dao = mongo::NewLambdaTriggerTypesDAO(db);
  stores.linked_accounts_dao = mongo::NewLinkedAccountsDAO(db);
  stores.netboot_profiles_dao = mongo::NewNetbootProfilesDAO(db);
  stores.payment_methods_dao = mongo::NewPaymentMethodsDAO(db);
  stores.pipelines_dao = mongo::NewPipelinesDAO(db);
  stores.plans_dao = mongo::NewPlansDAO(db);
  stores.redfish_computer_systems_dao = mongo::NewRedfishComputerSystemsDAO(db);
  stores.redfish_ethernet_interfaces_dao = mongo::NewRedfishEthernetInterfacesDAO(db);
  stores.roles_dao = mongo::NewRolesDAO(db);
  stores.service_instances_dao = mongo::NewServiceInstancesDAO(db, &evictor);
  stores.services_dao = mongo::NewServicesDAO(db);
  stores.ssh_keys_dao = mongo::NewSshKeysDAO(db);
  // Has no database argument, so this store works from Redis alone. The interval is a
  // `std::uint8_t`, so it cannot exceed 255 seconds.
  stores.state_dao = redis::newStateDAO(redisClient, heartbeat_secs);
  stores.subscriptions_dao = mongo::NewSubscriptionsDAO(db);
  stores.tags_dao = mongo::NewTagsDAO(db);
  stores.teams_dao = redis::newTeamsDAO(db, redisClient, evictor);
  stores.templates_dao = mongo::NewTemplatesDAO(db);
  stores.tokens_dao = redis::NewTokensDAO(redisClient);
  // Assigned late although its field is declared early; teardown follows the declaration order in
  // `Stores`, reversed, and not the order of these assignments.
  stores.email_confirmation_tokens_dao = redis::NewEmailConfirmationTokensDAO(redisClient);
  stores.users_dao = mongo::NewUsersDAO(db);
  // `Stores` holds `unique_ptr` fields, so it can be moved but not copied. Returning it passes on
  // the pointers and leaves the stores themselves where they are in memory.
  return stores;
}

}  // namespace vornal::app
