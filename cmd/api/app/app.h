#ifndef VORNAL_CMD_API_APP_APP_H_
#define VORNAL_CMD_API_APP_APP_H_

#include <prometheus/registry.h>

#include <cstddef>
#include <memory>

#include "absl/time/time.h"
#include "cmd/api/agentgrpcserver/agent_grpc_server.h"
#include "cmd/api/agentgrpcserver/arrow_flight_server.h"
#include "cmd/api/app/http_server.h"
#include "cmd/api/app/stores.h"
#include "cmd/api/prometheusendpoint/prometheus_endpoint.h"
#include "cmd/api/redfishendpoint/redfish_endpoint.h"
#include "cmd/api/restendpoint/outside_quota.h"
#include "cmd/api/restendpoint/password_guard.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/seeding/admin_user_creator.h"
#include "cmd/api/seeding/default_subscription_creator.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"
#include "cmd/api/stripeutil/stripe_service.h"
#include "cmd/api/usergrpcserver/reconfiguration_queue.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/agentlocator/agent_locator.h"
#include "internal/agentreconfig/agent_reconfigurer.h"
#include "internal/bitscope/bitscope.h"
#include "internal/chassislocator/chassis_locator.h"
#include "internal/devicelocator/device_locator.h"
#include "internal/grpc/grpc_server.h"
#include "internal/http/listener.h"
#include "internal/http/router.h"
#include "internal/middleware/grpc_authorization_middleware.h"
#include "internal/sched/periodic_work.h"
#include "internal/sched/timer_thread.h"
#include "internal/sched/worker_pool.h"
#include "pkg/email/mail_queue.h"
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
  // Runs the request tasks of every HTTP server, and the work they hand on (bounded).
  sched::WorkerPool worker_pool_{WorkerPoolOptions()};
  // When the request tasks of every listener get a thread of worker_pool_.
  std::shared_ptr<budget::HandlerAdmission> handler_admission_ = NewHandlerAdmission(worker_pool_);
  // Runs the events of the long-lived streams (tunnels, configuration streams, Flight
  // exchanges, metric streams), which park on fibers between them: a bounded pool, so that
  // thousands of streams share a few threads.
  sched::WorkerPool stream_pool_{StreamPoolOptions()};
  // Runs the work that keeps agents online (ticks, renewals, the reply relay, the
  // configuration polls), which no caller's load may queue ahead of.
  sched::WorkerPool liveness_pool_{LivenessPoolOptions()};
  // Runs the parts of the metrics loads.
  sched::WorkerPool metric_parts_pool_{MetricPartsPoolOptions()};
  // The one timer service: gRPC deadlines and the periodic work of long-lived streams.
  sched::TimerThread timers_;
  // The one budget of open connections and running handlers that every listener draws on (the
  // main ports and the Prometheus ports alike), made once here.
  std::shared_ptr<budget::ServerBudget> server_budget_;
  // Returns the allocator's free memory once callers held much (see StartMemoryReturn).
  sched::PeriodicWork memory_return_;
  // Instruments of the process's own metrics (the MongoDB command monitor's among them).
  prometheus::Registry server_metrics_;
  // Slot "router": the one HTTP router of the main port, filled during construction.
  http::Router router_;
  // Slot "listener": the plain listener until the plain server takes it over.
  std::unique_ptr<http::Listener> listener_;

  // Slot "mongoDatabase": the handle every MongoDB store is built on.
  std::unique_ptr<mongo::Database> mongo_database_;
  // Slot "redisClient".
  std::unique_ptr<redis::Client> redis_client_;
  // The stores, each in the slot named after its contract, and the record evictor.
  Stores stores_;
  // Slot "metricsDAO": null when metrics-store-url is empty.
  std::unique_ptr<dao::MetricsDAO> metrics_dao_;

  // Slot "mailer": null when no mail transport is configured.
  std::unique_ptr<email::Mailer> mailer_;
  // The outgoing mail of the user service, sent over `mailer_`; null without a mailer.
  std::unique_ptr<email::MailQueue> mail_queue_;
  // Slot "stripeService": null when stripe-access-token is empty (metered billing disabled).
  std::unique_ptr<stripeutil::StripeService> stripe_service_;

  // Slot "agentLocator": where an agent's device stands and who owns it.
  std::unique_ptr<agentlocator::AgentLocator> agent_locator_;
  // Slot "agentReconfigurer": each device's desired agent configuration, stored and announced.
  std::unique_ptr<agentreconfig::AgentReconfigurer> agent_reconfigurer_;
  // Slot "bitScope": the cluster-blade support, held by the agent service.
  std::unique_ptr<bitscope::BitScope> bit_scope_;

  // Slots "chassisLocator" and "deviceLocator": ancestry of answered chassis and devices.
  std::unique_ptr<chassislocator::ChassisLocator> chassis_locator_;
  std::unique_ptr<devicelocator::DeviceLocator> device_locator_;
  // Every device reconfiguration the user service starts, bound to agent_reconfigurer_.
  std::unique_ptr<usergrpcserver::ReconfigurationQueue> reconfiguration_queue_;

  // Slot "grpcAuthzMiddleware": the API-key check in front of every gRPC call.
  std::unique_ptr<middleware::GrpcAuthorizationMiddleware> grpc_authz_middleware_;
  // Slot "agentGrpcServer": the agent service.
  std::unique_ptr<agentgrpcserver::AgentGrpcServer> agent_grpc_server_;
  // Slot "arrowFlightServer": the Flight service, over the agent service.
  std::unique_ptr<agentgrpcserver::ArrowFlightServer> arrow_flight_server_;
  // Slot "userGrpcServer", built after the agent service and the reconfigurer.
  std::unique_ptr<usergrpcserver::UserGrpcServer> user_grpc_server_;
  // Slot "grpcServer": the four services behind the authorization, mounted on router_.
  std::unique_ptr<grpc::GrpcServer> grpc_server_;

  // The password checks of the three gates and the password grant, counted in Redis.
  std::unique_ptr<restendpoint::PasswordGuard> password_guard_;
  // The anonymous routes' share of the outside services (mail relay, OAuth providers).
  std::unique_ptr<restendpoint::OutsideQuota> outside_quota_;
  // Slot "restEndpoint": the REST API under /v1, mounted on router_.
  std::unique_ptr<restendpoint::RestEndpoint> rest_endpoint_;
  // Slot "redfishEndpoint": the Redfish facade under /redfish, mounted on router_.
  std::unique_ptr<redfishendpoint::RedfishEndpoint> redfish_endpoint_;
  // Serves on listeners of its own from construction; the process stop leaves it running.
  std::unique_ptr<prometheusendpoint::PrometheusEndpoint> prometheus_endpoint_;

  // Slots "adminUserCreator" and "defaultSubscriptionCreator": the seeding has run.
  AdminUserCreator admin_user_creator_;
  DefaultSubscriptionCreator default_subscription_creator_;

  // Slot "httpServer": the plain server (and the TLS server, which is in no slot).
  HttpServers http_servers_;
};

}  // namespace vornal::app

#endif  // VORNAL_CMD_API_APP_APP_H_
