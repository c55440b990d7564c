/*
 * Builds the whole server in the constructor and drains it in Shutdown. Control runs from the key
 * check through process-wide limits, the listener, the databases and stores, to the agent, Flight
 * and user services, then the gRPC server and the HTTP endpoints that add their routes to one
 * router. The HTTP servers come last, when the router is full. Later components hold on to earlier
 * ones, so construction order is dependency order, and shutdown starts with the services whose
 * streams would otherwise keep the servers waiting.
 */
#include "cmd/api/app/app.h"

#include <thread>

#include "cmd/api/app/agent_gateway.h"
#include "cmd/api/app/descriptor_reserve.h"
#include "cmd/api/app/device_online_heartbeat.h"
#include "cmd/api/app/held_memory.h"
#include "cmd/api/app/listener.h"
#include "cmd/api/app/max_file_size.h"
#include "cmd/api/app/mongo_database.h"
#include "cmd/api/app/sandbox_waits.h"
#include "cmd/api/app/user_service.h"
#include "cmd/api/settings/settings.h"
#include "cmd/api/storage/metrics/new_metrics_dao.h"
#include "cmd/api/storage/redis/new_redis_client.h"
#include "internal/budget/offload_turns.h"
#include "internal/grpc/new_grpc_server.h"
#include "pkg/email/mail_queue.h"
#include "pkg/email/new_mailer.h"
#include "pkg/log/log.h"
#include "pkg/lua/large_stack.h"

namespace vornal::app {
namespace {

// The agent service with the heartbeat setting as the start-up checked it (8 bits, at least 2).
std::unique_ptr<agentgrpcserver::AgentGrpcServer> newAgentServer(
    const agentgrpcserver::AgentGrpcServerDeps& deps) {
  // The argument is const, so the settings go into a copy. Whatever heartbeat the caller passed is
  // overwritten: the constructor passes 0 and the service gets the checked value.
  agentgrpcserver::AgentGrpcServerDeps with_heartbeat = deps;
  with_heartbeat.device_online_heartbeat_secs = DeviceOnlineHeartbeatSecs();
  with_heartbeat.max_tunnels_per_user = settings::GetUint32("max-tunnels-per-user");
  return agentgrpcserver::NewAgentGrpcServer(with_heartbeat);
}

// The result may be null when no mail transport is configured, so callers test it before
// dereferencing.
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
  // A missing key gets a message of its own, as the cure differs from that of a short one.
  if (key_size == 0) {
    log::Fatal(
        "No token signing key: set TOKEN_SIGNING_KEY to a random secret of at least 32 bytes, "
        "made with: openssl rand -base64 48");
  }
  // The length is that of the configured text, not of decoded bytes: 31 characters are refused and
  // 32 pass. The suggested command encodes 48 random bytes as 64 base64 characters, well above the
  // limit. Only the size is logged, never the key.
  if (key_size < kMinTokenSigningKeyBytes) {
    log::Fatal(
        "The token signing key is shorter than 32 bytes: set TOKEN_SIGNING_KEY to a random "
        "secret made with: openssl rand -base64 48",
        {{"bytes", key_size}});
  }

  // The steps from here to the listener set limits and shared services before any connection or
  // store exists. They can already use timers_ and worker_pool_, because members are initialized
  // before the constructor body runs.
  RaiseDescriptorLimit();
  budget::InstallOffloadTurns();
  server_budget_ = NewServerBudget();
  ConfigureHeldBytes(timers_);
  StartMemoryReturn(memory_return_, timers_, worker_pool_);
  lua::SetMaxSandboxes(LambdaRuns());
  ParkSandboxWaits(timers_);
  listener_ = newListener();

  mongo_database_ = newMongoDatabase(server_metrics_);
  redis_client_ = redis::newRedisClient();
  redis::Client& redisClient = *redis_client_;
  // Read once and handed to the stores, the user service and the REST endpoint, so that all three
  // apply the same file limit.
  const std::uint64_t max_file_bytes = MaxFileBytes();
  stores_ = NewStores(*mongo_database_, redisClient, DeviceOnlineHeartbeatSecs(), max_file_bytes);
  // Null when no metrics URL is set, which is why later components receive it as a pointer and not
  // as a reference.
  metrics_dao_ = metrics::NewBoundedMetricsDAO(settings::GetString("metrics-store-url"));

  mailer_ = newMailer();
  // The queue sends over the mailer it is bound to, so it exists only when there is one; the guard
  // also avoids dereferencing null.
  if (mailer_ != nullptr) mail_queue_ = std::make_unique<email::MailQueue>(*mailer_);
  stripe_service_ =
      stripeutil::New(*stores_.payment_methods_dao, *stores_.plans_dao, *stores_.services_dao,
                      *stores_.users_dao, settings::GetString("stripe-access-token"));

  // The locator must exist before the reconfigurer, which is bound to it.
  agent_locator_ = NewAgentLocator(stores_);
  agent_reconfigurer_ = NewAgentReconfigurer(stores_, *agent_locator_, redisClient);

  bit_scope_ = bitscope::New(*stores_.chasses_dao, *stores_.devices_dao);

  // The metrics store is passed as a raw pointer because it may be null. Streams and liveness work
  // get pools of their own, so busy request handlers in worker_pool_ do not hold up the work that
  // keeps agents online.
  agent_grpc_server_ = newAgentServer({
      .agent_actions = *stores_.agent_actions_dao,
      .agent_locator = *agent_locator_,
      .agent_reconfigurer = *agent_reconfigurer_,
      .chasses = *stores_.chasses_dao,
      .configs = *stores_.configs_dao,
      .device_online_heartbeat_secs = 0,
      .devices = *stores_.devices_dao,
      .files = *stores_.files_dao,
      .state = *stores_.state_dao,
      .subscriptions = *stores_.subscriptions_dao,
      .groups = *stores_.groups_dao,
      .teams = *stores_.teams_dao,
      .timers = timers_,
      .worker_pool = worker_pool_,
      .bit_scope = bit_scope_.get(),
      .metrics = metrics_dao_.get(),
      .redfish_computer_systems = stores_.redfish_computer_systems_dao.get(),
      .redfish_ethernet_interfaces = stores_.redfish_ethernet_interfaces_dao.get(),
      .redis = &redisClient,
      .stream_pool = &stream_pool_,
      .liveness_pool = &liveness_pool_,
      .blade_lock = {},
  });
  // The Flight server works over the agent service, so it is built after it and told to stop
  // before it.
  arrow_flight_server_ = agentgrpcserver::NewArrowFlightServer(*agent_grpc_server_);

  chassis_locator_ = chassislocator::NewChassisLocator(*stores_.chasses_dao, *stores_.devices_dao,
                                                       *stores_.facilities_dao);
  device_locator_ = devicelocator::NewDeviceLocator(*stores_.chasses_dao, *stores_.devices_dao,
                                                    *stores_.facilities_dao);
  // The queue is bound to the reconfigurer above and must be ready before the user service, which
  // starts reconfigurations through it.
  reconfiguration_queue_ = NewReconfigurationQueue(*agent_reconfigurer_);
  // The helper fills in what its arguments cover; the fields set below are the rest, and must be
  // set before NewUserGrpcServer receives the struct.
  usergrpcserver::Components user_service_components =
      UserServiceComponents(stores_, *agent_grpc_server_, *agent_reconfigurer_, *chassis_locator_,
                            *device_locator_, mailer_.get(), redisClient);
  // Both this pointer and the mail queue may be null: without a Stripe token metered billing is
  // off, and without a mailer there is no queue.
  user_service_components.stripe_service = stripe_service_.get();
  user_service_components.max_file_bytes = max_file_bytes;
  user_service_components.mail_queue = mail_queue_.get();
  user_service_components.payment_calls_per_user_per_min =
      settings::GetUint16("payment-calls-per-user-per-min");
  user_grpc_server_ =
      usergrpcserver::NewUserGrpcServer(user_service_components, *reconfiguration_queue_);

  grpc_authz_middleware_ = middleware::NewGrpcAuthorizationMiddleware(*stores_.api_keys_dao);
  // This mounts the gRPC services on router_, so it has to precede the HTTP servers. Authorization
  // sits in front of them through the two interceptors, which is why the middleware is built
  // first.
  grpc_server_ = grpc::newGrpcServer(
      grpc_authz_middleware_->UnaryInterceptor(), grpc_authz_middleware_->StreamInterceptor(),
      *agent_grpc_server_, *user_grpc_server_, *arrow_flight_server_, router_, timers_,
      absl::Seconds(settings::GetUint16("first-message-timeout-secs")));

  // Seeding needs only the stores and is done before the main ports serve.
  admin_user_creator_ = newAdminUserCreator(*stores_.users_dao);
  default_subscription_creator_ = newDefaultSubscriptionCreator(*stores_.subscriptions_dao);

  // Components that add routes go here, before the servers start.
  password_guard_ = std::make_unique<restendpoint::PasswordGuard>(redisClient);
  // The windows differ: both sign-up limits count per hour, by address and by recipient, while
  // code grants count per minute.
  outside_quota_ = std::make_unique<restendpoint::OutsideQuota>(
      redisClient,
      restendpoint::OutsideLimits{
          .signups_per_address_per_hour = settings::GetUint16("signups-per-address-per-hour"),
          .signups_per_recipient_per_hour = settings::GetUint16("signups-per-email-per-hour"),
          .grants_per_address_per_minute = settings::GetUint16("code-grants-per-address-per-min"),
      });
  // One gate serves two purposes: the REST endpoint authorizes with it, and the HTTP servers below
  // take its prefetch. The password guard goes in as a pointer, so it must already be built.
  const restendpoint::AuthorizationMiddleware rest_gate = restendpoint::NewAuthorizationMiddleware(
      *stores_.api_keys_dao, *stores_.tokens_dao, *stores_.users_dao, password_guard_.get());
  // The worker_pool given here is metric_parts_pool_, not the pool that runs requests, so the
  // parts of a metrics load do not compete with request tasks for threads.
  rest_endpoint_ = restendpoint::RestEndpoint::New(
      {
          .api_keys_dao = *stores_.api_keys_dao,
          .tokens_dao = *stores_.tokens_dao,
          .users_dao = *stores_.users_dao,
          .redis_client = redisClient,
          .mongo_database = *mongo_database_,
          .user_grpc_server = *user_grpc_server_,
          .authorization = rest_gate,
          .server_metrics = server_metrics_,
          .agent_grpc_server = *agent_grpc_server_,
          .state_dao = *stores_.state_dao,
          .metrics_dao = metrics_dao_.get(),
          .timers = timers_,
          .worker_pool = metric_parts_pool_,
          .email_confirmation_tokens_dao = stores_.email_confirmation_tokens_dao.get(),
          .invites_dao = stores_.invites_dao.get(),
          .linked_accounts_dao = stores_.linked_accounts_dao.get(),
          .files_dao = stores_.files_dao.get(),
          .max_file_bytes = max_file_bytes,
          .password_guard = password_guard_.get(),
          .outside_quota = outside_quota_.get(),
      },
      router_);
  // Redfish has a gate type of its own but shares the password guard, so password checks here and
  // on the REST routes are counted by the same object.
  redfish_endpoint_ = redfishendpoint::RedfishEndpoint::New(
      redfishendpoint::NewAuthorizationMiddleware(*stores_.api_keys_dao, *stores_.tokens_dao,
                                                  *stores_.users_dao, password_guard_.get()),
      router_, *user_grpc_server_);
  // This endpoint starts serving on its own listeners as soon as it is built. It draws on the same
  // connection budget and handler admission as the main ports, so its load counts against theirs.
  prometheus_endpoint_ = prometheusendpoint::PrometheusEndpoint::New(
      restendpoint::NewAuthorizationMiddleware(*stores_.api_keys_dao, *stores_.tokens_dao,
                                               *stores_.users_dao, password_guard_.get()),
      metrics_dao_.get(), worker_pool_, ServerOptions(server_budget_, handler_admission_));

  // This must stay last: it moves listener_ away, leaving the slot empty, and hands over a router
  // that is only read from then on. The wait policies come from the gRPC server, which therefore
  // has to exist.
  http_servers_ = newHttpServer(std::move(listener_), router_, worker_pool_, stream_pool_,
                                ServerOptions(server_budget_, handler_admission_),
                                grpc_server_->DispatchWaitPolicy(),
                                grpc_server_->ExpiredWaitAnswerPolicy(), rest_gate.Prefetch());
}

void App::Shutdown(absl::Time deadline) {
  // The services first, the Flight service before the agent service: their streams end
  // before the servers wait for them.
  arrow_flight_server_->Shutdown();
  agent_grpc_server_->Shutdown();

  // Both servers drain alike and at once, within the same deadline: each stops accepting,
  // sends its HTTP/2 connections a GOAWAY, closes idle ones and waits for active requests,
  // then cuts what is left. Results are not examined: the process ends either way.
  //
  // Closing the listeners is part of this step: each server took its listener over when it
  // started serving and closes it as it stops accepting, so that no connection is accepted
  // after the drain began. listener_ has been empty since then; there is nothing left to close.
  std::thread tls_drain;
  // Without TLS there is no second server and no thread is started. With it, the drains overlap:
  // run one after the other, a plain drain that used up a deadline 30 seconds away would leave the
  // TLS requests no time at all.
  if (http_servers_.tls != nullptr) {
    tls_drain = std::thread([this, deadline] { (void)http_servers_.tls->Shutdown(deadline); });
  }
  (void)http_servers_.plain->Shutdown(deadline);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the process through std::terminate. The test covers the case without TLS, where join()
  // would throw.
  if (tls_drain.joinable()) tls_drain.join();
}

}  // namespace vornal::app
