/*
 * Builds the server's components in the constructor, each from objects made earlier, and shuts the
 * plain HTTP server down in Shutdown. The signing key is checked first; then come the listener,
 * the MongoDB and Redis handles, the stores over them, the mailer, the gRPC server and the seeding
 * helpers. The HTTP server is made last, because it takes over the listener and receives the
 * router. The statements in the constructor therefore cannot be reordered freely: many dereference
 * a slot that an earlier one filled.
 */
#include "cmd/api/app.h"

#include "cmd/api/device_online_heartbeat.h"
#include "cmd/api/listener.h"
#include "cmd/api/mongo_database.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/metrics/new_metrics_dao.h"
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"
#include "cmd/api/storage/mongo/stores/device_types_store.h"
#include "cmd/api/storage/mongo/stores2/actions_store.h"
#include "cmd/api/storage/mongo/stores2/agent_actions_store.h"
#include "cmd/api/storage/mongo/stores2/api_keys_store.h"
#include "cmd/api/storage/mongo/stores2/fan_profiles_store.h"
#include "cmd/api/storage/mongo/stores2/file_groups_store.h"
#include "cmd/api/storage/mongo/stores2/files_store.h"
#include "cmd/api/storage/mongo/stores3/hat_types_store.h"
#include "cmd/api/storage/mongo/stores3/images_store.h"
#include "cmd/api/storage/mongo/stores3/invites_store.h"
#include "cmd/api/storage/mongo/stores3/lambda_trigger_types_store.h"
#include "cmd/api/storage/mongo/stores3/lambdas_store.h"
#include "cmd/api/storage/mongo/stores3/linked_accounts_store.h"
#include "cmd/api/storage/mongo/stores3/netboot_profiles_store.h"
#include "cmd/api/storage/mongo/stores3/payment_methods_store.h"
#include "cmd/api/storage/mongo/stores3/pipelines_store.h"
#include "cmd/api/storage/mongo/stores3/plans_store.h"
#include "cmd/api/storage/mongo/stores3/redfish_computer_systems_store.h"
#include "cmd/api/storage/mongo/stores3/redfish_ethernet_interfaces_store.h"
#include "cmd/api/storage/mongo/stores3/roles_store.h"
#include "cmd/api/storage/mongo/stores3/service_instances_store.h"
#include "cmd/api/storage/mongo/stores3/services_store.h"
#include "cmd/api/storage/mongo/stores3/ssh_keys_store.h"
#include "cmd/api/storage/mongo/stores3/subscriptions_store.h"
#include "cmd/api/storage/mongo/stores3/tags_store.h"
#include "cmd/api/storage/mongo/stores3/templates_store.h"
#include "cmd/api/storage/mongo/stores3/users_store.h"
#include "cmd/api/storage/redis/new_redis_client.h"
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"
#include "cmd/api/storage/redis/stores/redis_tokens_dao.h"
#include "cmd/api/storage/redis/stores/store_providers.h"
#include "internal/grpc/new_grpc_server.h"
#include "pkg/email/new_mailer.h"
#include "pkg/log/log.h"

namespace vornal::app {
namespace {

// Settings are read at the time of the call, so a later change to them does not reach a mailer
// already built. The choice between the transports is left to NewMailer, which gets the settings
// of both.
std::unique_ptr<email::Mailer> newMailer() {
  return email::NewMailer({
      .sendgrid_username = settings::GetString("sendgrid-username"),
      .sendgrid_password = settings::GetString("sendgrid-password"),
      .smtp_url = settings::GetString("smtp-url"),
      .email_domain = settings::GetString("email-domain"),
  });
}

}  // namespace

App::App() {
  // An empty HMAC key would let anyone sign tokens.
  if (settings::GetString("token-signing-key").empty()) {
    log::Fatal("No token signing key: set the option token-signing-key or TOKEN_SIGNING_KEY");
  }

  // The listener stays in this slot until the last statement of the constructor moves it into the
  // HTTP server.
  listener_ = newListener();

  // The database gets the metrics registry to put its instruments in, so the registry has to exist
  // before this call.
  mongo_database_ = newMongoDatabase(server_metrics_);
  redis_client_ = redis::newRedisClient();
  // The evictor works through the Redis client, which must be made first. It is shared below by
  // the stores that are handed an evictor.
  record_evictor_ = std::make_unique<redis::RedisRecordEvictor>(*redis_client_);

  // These are aliases for the objects behind the slots, not copies; they need the three slots
  // filled above, as dereferencing an empty unique_ptr is undefined.
  const mongo::Database& db = *mongo_database_;
  redis::Client& redisClient = *redis_client_;
  dao::CachedRecordEvictor& evictor = *record_evictor_;
  // The arguments show what each store rests on. Factories from mongo:: take the database, a few
  // of them with the evictor; those from redis:: take the Redis client, the evictor or both,
  // mostly next to the database. A new store has to come after whatever it is passed.
  actions_dao_ = mongo::NewActionsDAO(db);
  agent_actions_dao_ = mongo::NewAgentActionsDAO(db);
  api_keys_dao_ = mongo::NewApiKeysDAO(db);
  chasses_dao_ = redis::newChassesDAO(db, redisClient);
  chassis_types_dao_ = mongo::NewChassisTypesDAO(db);
  configs_dao_ = redis::newConfigsDAO(db, redisClient);
  devices_dao_ = redis::newDevicesDAO(db, redisClient);
  device_types_dao_ = mongo::NewDeviceTypesDAO(db);
  // Facilities get the evictor but not the Redis client, unlike chasses, configs, devices and
  // groups, which get the client and no evictor.
  facilities_dao_ = redis::newFacilitiesDAO(db, evictor);
  // The mongo:: factories take the evictor by address, the redis:: ones by reference; service
  // instances below follow the same form.
  fan_profiles_dao_ = mongo::NewFanProfilesDAO(db, &evictor);
  file_groups_dao_ = mongo::NewFileGroupsDAO(db);
  files_dao_ = mongo::NewFilesDAO(db);
  groups_dao_ = redis::newGroupsDAO(db, redisClient);
  // Hats, like teams below, need both the client and the evictor.
  hats_dao_ = redis::newHatsDAO(db, redisClient, evictor);
  hat_types_dao_ = mongo::NewHatTypesDAO(db);
  images_dao_ = mongo::NewImagesDAO(db);
  invites_dao_ = mongo::NewInvitesDAO(db);
  lambdas_dao_ = mongo::NewLambdasDAO(db);
  lambda_trigger_types_dao_ = mongo::NewLambdaTriggerTypesDAO(db);
  linked_accounts_dao_ = mongo::NewLinkedAccountsDAO(db);
  netboot_profiles_dao_ = mongo::NewNetbootProfilesDAO(db);
  payment_methods_dao_ = mongo::NewPaymentMethodsDAO(db);
  pipelines_dao_ = mongo::NewPipelinesDAO(db);
  plans_dao_ = mongo::NewPlansDAO(db);
  redfish_computer_systems_dao_ = mongo::NewRedfishComputerSystemsDAO(db);
  redfish_ethernet_interfaces_dao_ = mongo::NewRedfishEthernetInterfacesDAO(db);
  roles_dao_ = mongo::NewRolesDAO(db);
  service_instances_dao_ = mongo::NewServiceInstancesDAO(db, &evictor);
  services_dao_ = mongo::NewServicesDAO(db);
  ssh_keys_dao_ = mongo::NewSshKeysDAO(db);
  // State has no MongoDB side: it is given Redis alone, along with the heartbeat length in
  // seconds.
  state_dao_ = redis::newStateDAO(redisClient, DeviceOnlineHeartbeatSecs());
  subscriptions_dao_ = mongo::NewSubscriptionsDAO(db);
  tags_dao_ = mongo::NewTagsDAO(db);
  teams_dao_ = redis::newTeamsDAO(db, redisClient, evictor);
  templates_dao_ = mongo::NewTemplatesDAO(db);
  tokens_dao_ = redis::NewTokensDAO(redisClient);
  users_dao_ = mongo::NewUsersDAO(db);
  // Metrics live in a store of their own, reached by URL, and depend on neither database handle.
  metrics_dao_ = metrics::NewMetricsDAO(settings::GetString("metrics-store-url"));

  mailer_ = newMailer();

  // The middleware looks API keys up through the store, so that store must be built by now.
  grpc_authz_middleware_ = middleware::NewGrpcAuthorizationMiddleware(*api_keys_dao_);
  // Both interceptors come from the middleware made just above. The timeout setting is a 16-bit
  // count of seconds, so 30 becomes absl::Seconds(30) and the longest possible wait is 65535
  // seconds.
  grpc_server_ = grpc::newGrpcServer(
      grpc_authz_middleware_->UnaryInterceptor(), grpc_authz_middleware_->StreamInterceptor(),
      agent_grpc_server_, user_grpc_server_, arrow_flight_server_, router_, timers_,
      absl::Seconds(settings::GetUint16("first-message-timeout-secs")));

  // Both creators work on stores, and run before the HTTP server is built.
  admin_user_creator_ = newAdminUserCreator(*users_dao_);
  default_subscription_creator_ = newDefaultSubscriptionCreator(*subscriptions_dao_);

  // Components that add routes go here, before the servers start.

  http_servers_ = newHttpServer(std::move(listener_), router_, worker_pool_);
}

// The deadline is a point in time, not a duration. The result of the drain is dropped, so running
// out of time is not reported to the caller.
void App::Shutdown(absl::Time deadline) {
  // The Flight service and then the agent service are told to shut down here once they exist.
  (void)http_servers_.plain->Shutdown(deadline);
  listener_.reset();
}

}  // namespace vornal::app
