#ifndef VORNAL_CMD_API_APP_APP_H_
#define VORNAL_CMD_API_APP_APP_H_

#include <prometheus/registry.h>

#include <cstddef>
#include <memory>

#include "absl/time/time.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/seeding/default_subscription_creator.h"
#include "cmd/api/app/http_server.h"
#include "cmd/api/standins/pending_agent_service.h"
#include "cmd/api/standins/pending_flight_service.h"
#include "cmd/api/standins/pending_user_service.h"
#include "cmd/api/storage/dao/actions_dao.h"
#include "cmd/api/storage/dao/agent_actions_dao.h"
#include "cmd/api/storage/dao/api_keys_dao.h"
#include "cmd/api/storage/dao/cached_record_evictor.h"
#include "cmd/api/storage/dao/chasses_dao.h"
#include "cmd/api/storage/dao/chassis_types_dao.h"
#include "cmd/api/storage/dao/configs_dao.h"
#include "cmd/api/storage/dao/device_types_dao.h"
#include "cmd/api/storage/dao/devices_dao.h"
#include "cmd/api/storage/dao/facilities_dao.h"
#include "cmd/api/storage/dao/fan_profiles_dao.h"
#include "cmd/api/storage/dao/file_groups_dao.h"
#include "cmd/api/storage/dao/files_dao.h"
#include "cmd/api/storage/dao/groups_dao.h"
#include "cmd/api/storage/dao/hat_types_dao.h"
#include "cmd/api/storage/dao/hats_dao.h"
#include "cmd/api/storage/dao/images_dao.h"
#include "cmd/api/storage/dao/invites_dao.h"
#include "cmd/api/storage/dao/lambda_trigger_types_dao.h"
#include "cmd/api/storage/dao/lambdas_dao.h"
#include "cmd/api/storage/dao/linked_accounts_dao.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "cmd/api/storage/dao/netboot_profiles_dao.h"
#include "cmd/api/storage/dao/payment_methods_dao.h"
#include "cmd/api/storage/dao/pipelines_dao.h"
#include "cmd/api/storage/dao/plans_dao.h"
#include "cmd/api/storage/dao/redfish_computer_systems_dao.h"
#include "cmd/api/storage/dao/redfish_ethernet_interfaces_dao.h"
#include "cmd/api/storage/dao/roles_dao.h"
#include "cmd/api/storage/dao/service_instances_dao.h"
#include "cmd/api/storage/dao/services_dao.h"
#include "cmd/api/storage/dao/ssh_keys_dao.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/storage/dao/subscriptions_dao.h"
#include "cmd/api/storage/dao/tags_dao.h"
#include "cmd/api/storage/dao/teams_dao.h"
#include "cmd/api/storage/dao/templates_dao.h"
#include "cmd/api/storage/dao/tokens_dao.h"
#include "cmd/api/storage/dao/users_dao.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/agentlocator/agent_locator.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "internal/grpc/grpc_server.h"
#include "internal/middleware/grpc_authorization_middleware.h"
#include "internal/net/listener.h"
#include "internal/net/router.h"
#include "internal/net/timer_thread.h"
#include "internal/net/worker_pool.h"
#include "pkg/email/mailer.h"

namespace vornal::app {

// The shortest token-signing key accepted, in bytes.
inline constexpr size_t kMinTokenSigningKeyBytes = 32;

// The composition root: builds every component of the process exactly once, each after
// everything it receives, and holds it for the life of the process. Components get their
// collaborators as constructor arguments; only the settings registry and the logger are
// reached globally.
//
// Each member below is one slot, named after the component it holds, in the order the
// constructor builds them. A component that adds routes to `router_` must be built before
// `http_servers_`: the router is filled first and only read once serving starts.
//
// The process context of the slot "appCtx" is never cancelled and carries nothing, so it has
// no object here; stores and endpoints that would receive it take the process lifetime as
// theirs.
//
// Ownership: App owns every component. It is built once by run() and never destroyed, since
// serve tasks use the components until the process ends.
//
// Thread-safety: built and shut down on the main thread; components guard their own state.
class App {
 public:
  // Builds everything. A fatal failure of a component ends the process with status 1.
  App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Stops what the shutdown stops, in order: tells the Flight service and then the agent
  // service to shut down; shuts the plain and the TLS server down gracefully, side by side,
  // given until `deadline` for active requests, each closing the listener it serves as it
  // stops accepting. Results are not examined. Everything else ends with the process.
  void Shutdown(absl::Time deadline);

 private:
  // Runs the request tasks of every HTTP server (the core's cached thread pool).
  net::WorkerPool worker_pool_;
  // The one timer service: gRPC deadlines and the periodic work of long-lived streams.
  net::TimerThread timers_;
  // Instruments of the process's own metrics (the MongoDB command monitor's among them).
  prometheus::Registry server_metrics_;
  // Slot "router": the one HTTP router of the main port, filled during construction.
  net::Router router_;
  // Slot "listener": the plain listener until the plain server takes it over.
  std::unique_ptr<net::Listener> listener_;

  // Slot "mongoDatabase": the handle every MongoDB store is built on.
  std::unique_ptr<mongo::Database> mongo_database_;
  // Slot "redisClient".
  std::unique_ptr<redis::Client> redis_client_;
  // Tells the record cache which cached records an uncached store has written.
  std::unique_ptr<dao::CachedRecordEvictor> record_evictor_;

  // The stores, each in the slot named after its contract.
  std::unique_ptr<dao::ActionsDAO> actions_dao_;
  std::unique_ptr<dao::AgentActionsDAO> agent_actions_dao_;
  std::unique_ptr<dao::ApiKeysDAO> api_keys_dao_;
  std::unique_ptr<dao::ChassesDAO> chasses_dao_;
  std::unique_ptr<dao::ChassisTypesDAO> chassis_types_dao_;
  std::unique_ptr<dao::ConfigsDAO> configs_dao_;
  std::unique_ptr<dao::DevicesDAO> devices_dao_;
  std::unique_ptr<dao::DeviceTypesDAO> device_types_dao_;
  std::unique_ptr<dao::FacilitiesDAO> facilities_dao_;
  std::unique_ptr<dao::FanProfilesDAO> fan_profiles_dao_;
  std::unique_ptr<dao::FileGroupsDAO> file_groups_dao_;
  std::unique_ptr<dao::FilesDAO> files_dao_;
  std::unique_ptr<dao::GroupsDAO> groups_dao_;
  std::unique_ptr<dao::HatsDAO> hats_dao_;
  std::unique_ptr<dao::HatTypesDAO> hat_types_dao_;
  std::unique_ptr<dao::ImagesDAO> images_dao_;
  std::unique_ptr<dao::InvitesDAO> invites_dao_;
  std::unique_ptr<dao::LambdasDAO> lambdas_dao_;
  std::unique_ptr<dao::LambdaTriggerTypesDAO> lambda_trigger_types_dao_;
  std::unique_ptr<dao::LinkedAccountsDAO> linked_accounts_dao_;
  std::unique_ptr<dao::NetbootProfilesDAO> netboot_profiles_dao_;
  std::unique_ptr<dao::PaymentMethodsDAO> payment_methods_dao_;
  std::unique_ptr<dao::PipelinesDAO> pipelines_dao_;
  std::unique_ptr<dao::PlansDAO> plans_dao_;
  std::unique_ptr<dao::RedfishComputerSystemsDAO> redfish_computer_systems_dao_;
  std::unique_ptr<dao::RedfishEthernetInterfacesDAO> redfish_ethernet_interfaces_dao_;
  std::unique_ptr<dao::RolesDAO> roles_dao_;
  std::unique_ptr<dao::ServiceInstancesDAO> service_instances_dao_;
  std::unique_ptr<dao::ServicesDAO> services_dao_;
  std::unique_ptr<dao::SshKeysDAO> ssh_keys_dao_;
  std::unique_ptr<dao::StateDAO> state_dao_;
  std::unique_ptr<dao::SubscriptionsDAO> subscriptions_dao_;
  std::unique_ptr<dao::TagsDAO> tags_dao_;
  std::unique_ptr<dao::TeamsDAO> teams_dao_;
  std::unique_ptr<dao::TemplatesDAO> templates_dao_;
  std::unique_ptr<dao::TokensDAO> tokens_dao_;
  std::unique_ptr<dao::UsersDAO> users_dao_;
  // Slot "metricsDAO": null when metrics-store-url is empty.
  std::unique_ptr<dao::MetricsDAO> metrics_dao_;

  // Slot "mailer": null when no mail transport is configured.
  std::unique_ptr<email::Mailer> mailer_;

  // Slot "agentLocator": where an agent's device stands and who owns it.
  std::unique_ptr<agentlocator::AgentLocator> agent_locator_;
  // Slot "agentReconfigurer": each device's desired agent configuration, stored and announced.
  std::unique_ptr<agentreconfig::AgentReconfigurer> agent_reconfigurer_;

  // Slot "grpcAuthzMiddleware": the API-key check in front of every gRPC call.
  std::unique_ptr<middleware::GrpcAuthorizationMiddleware> grpc_authz_middleware_;
  // Slots "agentGrpcServer", "userGrpcServer" and "arrowFlightServer": what the gRPC server
  // serves until the services themselves are built (Noop of the user service answers, every
  // other operation answers Unimplemented).
  PendingAgentService agent_grpc_server_;
  PendingUserService user_grpc_server_;
  PendingFlightService arrow_flight_server_;
  // Slot "grpcServer": the four services behind the authorization, mounted on router_.
  std::unique_ptr<grpc::GrpcServer> grpc_server_;

  // Slots "adminUserCreator" and "defaultSubscriptionCreator": the seeding has run.
  AdminUserCreator admin_user_creator_;
  DefaultSubscriptionCreator default_subscription_creator_;

  // Slot "httpServer": the plain server (and the TLS server, which is in no slot).
  HttpServers http_servers_;
};

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_APP_H_
