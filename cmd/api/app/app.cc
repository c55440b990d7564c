#include "cmd/api/app/app.h"

#include <thread>

#include "cmd/api/app/device_online_heartbeat.h"
#include "cmd/api/app/listener.h"
#include "cmd/api/app/mongo_database.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/metrics/new_metrics_dao.h"
#include "cmd/api/storage/mongo/stores/chassis_types_store.h"
#include "cmd/api/storage/mongo/stores/device_types_store.h"
#include "cmd/api/storage/mongo/stores/actions_store.h"
#include "cmd/api/storage/mongo/stores/agent_actions_store.h"
#include "cmd/api/storage/mongo/stores/api_keys_store.h"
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
#include "cmd/api/storage/redis/new_redis_client.h"
#include "cmd/api/storage/redis/stores/redis_record_evictor.h"
#include "cmd/api/storage/redis/stores/redis_tokens_dao.h"
#include "cmd/api/storage/redis/stores/store_providers.h"
#include "internal/grpc/new_grpc_server.h"
#include "pkg/email/new_mailer.h"
#include "pkg/log/log.h"

namespace vornal::app {
namespace {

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
  // An empty HMAC key would let anyone sign tokens, and a short one can be searched for: a key
  // of HS256 needs the strength of its 32-byte digest.
  const size_t key_size = settings::GetString("token-signing-key").size();
  if (key_size == 0) {
    log::Fatal(
        "No token signing key: set TOKEN_SIGNING_KEY to a random secret of at least 32 bytes, "
        "made with: openssl rand -base64 48");
  }
  if (key_size < kMinTokenSigningKeyBytes) {
    log::Fatal(
        "The token signing key is shorter than 32 bytes: set TOKEN_SIGNING_KEY to a random "
        "secret made with: openssl rand -base64 48",
        {{"bytes", key_size}});
  }

  listener_ = newListener();

  mongo_database_ = newMongoDatabase(server_metrics_);
  redis_client_ = redis::newRedisClient();
  record_evictor_ = std::make_unique<redis::RedisRecordEvictor>(*redis_client_);

  const mongo::Database& db = *mongo_database_;
  redis::Client& redisClient = *redis_client_;
  dao::CachedRecordEvictor& evictor = *record_evictor_;
  actions_dao_ = mongo::NewActionsDAO(db);
  agent_actions_dao_ = mongo::NewAgentActionsDAO(db);
  api_keys_dao_ = mongo::NewApiKeysDAO(db);
  chasses_dao_ = redis::newChassesDAO(db, redisClient);
  chassis_types_dao_ = mongo::NewChassisTypesDAO(db);
  configs_dao_ = redis::newConfigsDAO(db, redisClient);
  devices_dao_ = redis::newDevicesDAO(db, redisClient);
  device_types_dao_ = mongo::NewDeviceTypesDAO(db);
  facilities_dao_ = redis::newFacilitiesDAO(db, evictor);
  fan_profiles_dao_ = mongo::NewFanProfilesDAO(db, &evictor);
  file_groups_dao_ = mongo::NewFileGroupsDAO(db);
  files_dao_ = mongo::NewFilesDAO(db);
  groups_dao_ = redis::newGroupsDAO(db, redisClient);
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
  state_dao_ = redis::newStateDAO(redisClient, DeviceOnlineHeartbeatSecs());
  subscriptions_dao_ = mongo::NewSubscriptionsDAO(db);
  tags_dao_ = mongo::NewTagsDAO(db);
  teams_dao_ = redis::newTeamsDAO(db, redisClient, evictor);
  templates_dao_ = mongo::NewTemplatesDAO(db);
  tokens_dao_ = redis::NewTokensDAO(redisClient);
  users_dao_ = mongo::NewUsersDAO(db);
  metrics_dao_ = metrics::NewMetricsDAO(settings::GetString("metrics-store-url"));

  mailer_ = newMailer();

  agent_locator_ = agentlocator::NewAgentLocator(*chasses_dao_, *devices_dao_, *facilities_dao_,
                                                 *groups_dao_, *teams_dao_);
  agent_reconfigurer_ =
      agentreconfig::NewAgentReconfigurer(*agent_locator_,
                                          agentreconfig::AgentReconfigurer::Stores{
                                              .configs = *configs_dao_,
                                              .devices = *devices_dao_,
                                              .fan_profiles = *fan_profiles_dao_,
                                              .files = *files_dao_,
                                              .hats = *hats_dao_,
                                              .lambdas = *lambdas_dao_,
                                              .service_instances = *service_instances_dao_,
                                          },
                                          redisClient);

  grpc_authz_middleware_ = middleware::NewGrpcAuthorizationMiddleware(*api_keys_dao_);
  grpc_server_ = grpc::newGrpcServer(
      grpc_authz_middleware_->UnaryInterceptor(), grpc_authz_middleware_->StreamInterceptor(),
      agent_grpc_server_, user_grpc_server_, arrow_flight_server_, router_, timers_,
      absl::Seconds(settings::GetUint16("first-message-timeout-secs")));

  admin_user_creator_ = newAdminUserCreator(*users_dao_);
  default_subscription_creator_ = newDefaultSubscriptionCreator(*subscriptions_dao_);

  // Components that add routes go here, before the servers start.

  http_servers_ = newHttpServer(std::move(listener_), router_, worker_pool_);
}

void App::Shutdown(absl::Time deadline) {
  // The services first, the Flight service before the agent service: their streams end
  // before the servers wait for them.
  arrow_flight_server_.Shutdown();
  agent_grpc_server_.Shutdown();

  // Both servers drain alike and at once, within the same deadline: each stops accepting,
  // sends its HTTP/2 connections a GOAWAY, closes idle ones and waits for active requests,
  // then cuts what is left. Results are not examined: the process ends either way.
  //
  // Closing the listeners is part of this step: each server took its listener over when it
  // started serving and closes it as it stops accepting, so that no connection is accepted
  // after the drain began. listener_ has been empty since then; there is nothing left to close.
  std::thread tls_drain;
  if (http_servers_.tls != nullptr) {
    tls_drain = std::thread([this, deadline] { (void)http_servers_.tls->Shutdown(deadline); });
  }
  (void)http_servers_.plain->Shutdown(deadline);
  if (tls_drain.joinable()) tls_drain.join();
}

}  // namespace vornal::app
