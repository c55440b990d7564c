/*
 * Assembles the REST API and serves the process's metrics. New builds the endpoint, mounts the
 * profiler on the outer router, puts the timing and credential middlewares on the "/v1" sub-router
 * and then has the resources register their routes there. A matched request reaches a lambda made
 * by bind, which calls a const handler method on the one shared endpoint. The router holds
 * closures over the endpoint's address, so the endpoint must stay alive for as long as the router
 * may call them.
 */
#include "cmd/api/restendpoint/rest_endpoint.h"

#include <prometheus/text_serializer.h>

#include <utility>

#include "cmd/api/restendpoint/metrics_stream.h"
#include "cmd/api/restendpoint/profiler.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/redis/client.h"
#include "internal/http/logged_path.h"
#include "internal/http/request.h"
#include "internal/http/response_writer.h"
#include "pkg/log/log.h"

namespace vornal::restendpoint {

// `deps` itself may go once this returns, but what its references and pointers name must live on.
// The registry is used twice, so the request timings appear in what getMetrics serves. The two
// probes capture `this`; they are declared last, so the clients they call are set before them and
// the probes are destroyed first.
RestEndpoint::RestEndpoint(const RestEndpointDeps& deps)
    : api_keys_dao_(deps.api_keys_dao),
      tokens_dao_(deps.tokens_dao),
      users_dao_(deps.users_dao),
      redis_client_(deps.redis_client),
      mongo_database_(deps.mongo_database),
      user_grpc_server_(deps.user_grpc_server),
      authorization_(deps.authorization),
      server_metrics_(deps.server_metrics),
      request_durations_(deps.server_metrics),
      logger_(log::WithField("component", "RestEndpoint")),
      agent_grpc_server_(deps.agent_grpc_server),
      state_dao_(deps.state_dao),
      metrics_dao_(deps.metrics_dao),
      timers_(deps.timers),
      metric_stream_slots_(MetricStreamSlots::kMaxPerUser, MetricStreamLoadThreads()),
      worker_pool_(deps.worker_pool),
      email_confirmation_tokens_dao_(deps.email_confirmation_tokens_dao),
      invites_dao_(deps.invites_dao),
      linked_accounts_dao_(deps.linked_accounts_dao),
      github_web_url_(deps.github_web_url),
      github_api_url_(deps.github_api_url),
      files_dao_(deps.files_dao),
      max_file_bytes_(deps.max_file_bytes),
      password_guard_(deps.password_guard),
      outside_quota_(deps.outside_quota),
      // The error statistics section is the smallest INFO answer that still proves the server
      // serves commands.
      redis_health_(std::make_unique<HealthProbe>(
          [this] { return redis_client_.Info("errorstats").status(); })),
      mongo_health_(std::make_unique<HealthProbe>([this] {
        return mongo_database_.RunCommand(mongo::Document{{"ping", 1}}).status();
      })) {}

std::unique_ptr<RestEndpoint> RestEndpoint::New(const RestEndpointDeps& deps,
                                                http::Router& router) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<RestEndpoint> endpoint(new RestEndpoint(deps));
  const RestEndpoint* self = endpoint.get();
  // Mounted on `router`, not on `v1`, so the profiler lies outside the middlewares added below and
  // is handed the gate directly.
  MountProfiler(router, self->authorization_);
  http::Router& v1 = router.PathPrefix("/v1");
  v1.Use(
      [self](http::Handler next) { return self->request_durations_.Middleware(std::move(next)); });
  v1.Use([self](http::Handler next) { return self->authorization_.Middleware(std::move(next)); });
  endpoint->registerV1Routes(v1);
  return endpoint;
}

// Takes only const methods, since one endpoint serves many threads at once; state that a handler
// does change has to guard itself.
http::Handler RestEndpoint::bind(void (RestEndpoint::*method)(http::Request&, http::ResponseWriter&)
                                     const) {
  return [this, method](http::Request& request, http::ResponseWriter& writer) {
    (this->*method)(request, writer);
  };
}

// A resource whose registrar is not called here gets the 404 below.
void RestEndpoint::registerV1Routes(http::Router& v1) {
  // One registrar per resource, in the order of the resources' paths.
  registerAcceptInviteRoutes(v1);
  registerApiKeyRoutes(v1);
  registerCatalogueRoutes(v1);
  registerChassisMetricsRoutes(v1);
  registerChassisRoutes(v1);
  registerConfirmEmailRoutes(v1);
  registerDashboardRoutes(v1);
  registerDeviceMetricsRoutes(v1);
  registerDeviceRoutes(v1);
  registerEntityMetricsRoutes(v1);
  registerFacilityRoutes(v1);
  registerFanProfileRoutes(v1);
  registerFileGroupRoutes(v1);
  registerFileRoutes(v1);
  registerGroupRoutes(v1);
  registerHatRoutes(v1);
  registerHealthRoutes(v1);
  registerImageRoutes(v1);
  registerInviteRoutes(v1);
  registerLambdaRoutes(v1);
  registerLinkedAccountRoutes(v1);
  registerMetricsQueryRoutes(v1);
  registerMetricsRoutes(v1);
  registerNetbootProfileRoutes(v1);
  registerPaymentMethodRoutes(v1);
  registerPipelineRoutes(v1);
  registerServiceInstanceRoutes(v1);
  registerSshKeyRoutes(v1);
  registerTeamRoutes(v1);
  registerTokenRoutes(v1);
  registerUserRoutes(v1);

  // Unknown paths are answered before either middleware: nothing to authorise or time.
  v1.SetNotFoundHandler([this](http::Request& request, http::ResponseWriter& writer) {
    logger_.Warn("Request for unsupported route", {{"path", http::LoggedPath(request.Path())}});
    writer.WriteHeader(404);
  });
}

void RestEndpoint::registerHealthRoutes(http::Router& v1) {
  // Paths are relative to the sub-router's prefix, so this one is served as "/v1/health".
  v1.Handle("/health", bind(&RestEndpoint::getHealth)).Methods({"GET"});
}

void RestEndpoint::registerMetricsRoutes(http::Router& v1) {
  v1.Handle("/metrics", bind(&RestEndpoint::getMetrics)).Methods({"GET"});
}

// Collects the whole registry and serialises it in memory before the first byte goes out.
void RestEndpoint::getMetrics(http::Request&, http::ResponseWriter& writer) const {
  const std::string text = prometheus::TextSerializer().Serialize(server_metrics_.Collect());
  // The version is that of the Prometheus text format, by which a scraper can choose its parser.
  writer.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  (void)writer.Write(text);
}

}  // namespace vornal::restendpoint
