#ifndef VORNAL_CMD_API_RESTENDPOINT_REST_ENDPOINT_H_
#define VORNAL_CMD_API_RESTENDPOINT_REST_ENDPOINT_H_

#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/metric_readings.h"
#include "cmd/api/restendpoint/metrics_middleware.h"
#include "cmd/api/restendpoint/query_answer.h"
#include "internal/net/router.h"
#include "nlohmann/json.hpp"
#include "pkg/log/logger.h"

namespace vornal::agentgrpcserver {
class AgentGrpcServer;
}  // namespace vornal::agentgrpcserver
namespace vornal::agent::v1 {
class MetricFamily;
}  // namespace vornal::agent::v1
namespace vornal::grpc {
class CallContext;
}  // namespace vornal::grpc
namespace vornal::model {
struct Dashboard;
}  // namespace vornal::model
namespace vornal::net {
class TimerService;
class WorkerPool;
}  // namespace vornal::net
namespace vornal::dao {
class ApiKeysDAO;
class MetricsDAO;
class StateDAO;
class TokensDAO;
class UsersDAO;
}  // namespace vornal::dao
namespace vornal::mongo {
class Database;
}  // namespace vornal::mongo
namespace vornal::redis {
class Client;
}  // namespace vornal::redis
namespace vornal::usergrpcserver {
class UserGrpcServer;
}  // namespace vornal::usergrpcserver

namespace vornal::restendpoint {

// What the REST endpoint is built from; all borrowed and process-wide.
struct RestEndpointDeps {
  dao::ApiKeysDAO& api_keys_dao;
  dao::TokensDAO& tokens_dao;
  dao::UsersDAO& users_dao;
  redis::Client& redis_client;
  const mongo::Database& mongo_database;
  usergrpcserver::UserGrpcServer& user_grpc_server;
  // The gate the routes are served behind; the endpoint keeps its own copy.
  const AuthorizationMiddleware& authorization;
  // The process-wide registry: the request-duration histogram goes into it and GET
  // "/v1/metrics" serves all of it.
  prometheus::Registry& server_metrics;
  // The metric streams and a device's live metrics: the agent service (tunnel requests and
  // metric labelling), the online agents, the metrics store (null when none is configured),
  // the process's timer service and the worker pool the readings run on.
  agentgrpcserver::AgentGrpcServer& agent_grpc_server;
  dao::StateDAO& state_dao;
  dao::MetricsDAO* metrics_dao;
  net::TimerService& timers;
  net::WorkerPool& worker_pool;
};

// The REST API under "/v1": each resource's routes behind the request-duration histogram and
// the credential gate, the health check and the server metrics. Every handler answers through
// the user service in process, with the caller the gate recorded.
//
// Ownership: borrows everything in its deps and the router; it must outlive serving.
// Thread-safety: read-only after New; handlers run on any number of threads.
class RestEndpoint {
 public:
  // Fills the endpoint and mounts its routes on `router`, which must not serve yet.
  static std::unique_ptr<RestEndpoint> New(const RestEndpointDeps& deps, net::Router& router);

  RestEndpoint(const RestEndpoint&) = delete;
  RestEndpoint& operator=(const RestEndpoint&) = delete;

 private:
  explicit RestEndpoint(const RestEndpointDeps& deps);

  // Registers every resource's routes on the "/v1" sub-router, then its not-found handler.
  void registerV1Routes(net::Router& v1);
  void registerChassisRoutes(net::Router& v1);
  void registerFacilityRoutes(net::Router& v1);
  void registerHealthRoutes(net::Router& v1);
  void registerMetricsRoutes(net::Router& v1);
  void registerApiKeyRoutes(net::Router& v1);
  void registerDeviceRoutes(net::Router& v1);
  void registerFanProfileRoutes(net::Router& v1);
  void registerGroupRoutes(net::Router& v1);
  void registerHatRoutes(net::Router& v1);
  void registerInviteRoutes(net::Router& v1);
  void registerSshKeyRoutes(net::Router& v1);
  void registerTeamRoutes(net::Router& v1);
  void registerDeviceMetricsRoutes(net::Router& v1);
  void registerChassisMetricsRoutes(net::Router& v1);
  void registerEntityMetricsRoutes(net::Router& v1);
  void registerDashboardRoutes(net::Router& v1);

  void getHealth(net::Request& request, net::ResponseWriter& writer) const;
  void getMetrics(net::Request& request, net::ResponseWriter& writer) const;

  void getChasses(net::Request& request, net::ResponseWriter& writer) const;
  void postChassis(net::Request& request, net::ResponseWriter& writer) const;
  void deleteChassis(net::Request& request, net::ResponseWriter& writer) const;
  void getChassis(net::Request& request, net::ResponseWriter& writer) const;
  void putChassis(net::Request& request, net::ResponseWriter& writer) const;

  void getFacilities(net::Request& request, net::ResponseWriter& writer) const;
  void postFacility(net::Request& request, net::ResponseWriter& writer) const;
  void deleteFacility(net::Request& request, net::ResponseWriter& writer) const;
  void getFacility(net::Request& request, net::ResponseWriter& writer) const;
  void putFacility(net::Request& request, net::ResponseWriter& writer) const;

  void getApiKeys(net::Request& request, net::ResponseWriter& writer) const;
  void postApiKey(net::Request& request, net::ResponseWriter& writer) const;
  void deleteApiKey(net::Request& request, net::ResponseWriter& writer) const;
  void getApiKey(net::Request& request, net::ResponseWriter& writer) const;

  void getDevices(net::Request& request, net::ResponseWriter& writer) const;
  void postDevice(net::Request& request, net::ResponseWriter& writer) const;
  void deleteDevice(net::Request& request, net::ResponseWriter& writer) const;
  void getDevice(net::Request& request, net::ResponseWriter& writer) const;
  void mergePatchJsonDevice(net::Request& request, net::ResponseWriter& writer) const;
  void putDevice(net::Request& request, net::ResponseWriter& writer) const;

  void getFanProfiles(net::Request& request, net::ResponseWriter& writer) const;
  void postFanProfile(net::Request& request, net::ResponseWriter& writer) const;
  void deleteFanProfile(net::Request& request, net::ResponseWriter& writer) const;
  void getFanProfile(net::Request& request, net::ResponseWriter& writer) const;
  void putFanProfile(net::Request& request, net::ResponseWriter& writer) const;

  void getGroups(net::Request& request, net::ResponseWriter& writer) const;
  void postGroups(net::Request& request, net::ResponseWriter& writer) const;
  void deleteGroup(net::Request& request, net::ResponseWriter& writer) const;
  void getGroup(net::Request& request, net::ResponseWriter& writer) const;
  void putGroup(net::Request& request, net::ResponseWriter& writer) const;

  void getHats(net::Request& request, net::ResponseWriter& writer) const;
  void postHat(net::Request& request, net::ResponseWriter& writer) const;
  void deleteHat(net::Request& request, net::ResponseWriter& writer) const;
  void getHat(net::Request& request, net::ResponseWriter& writer) const;
  void putHat(net::Request& request, net::ResponseWriter& writer) const;

  void getInvites(net::Request& request, net::ResponseWriter& writer) const;
  void postInvite(net::Request& request, net::ResponseWriter& writer) const;
  void deleteInvite(net::Request& request, net::ResponseWriter& writer) const;
  void getInvite(net::Request& request, net::ResponseWriter& writer) const;

  void getSshKeys(net::Request& request, net::ResponseWriter& writer) const;
  void postSshKey(net::Request& request, net::ResponseWriter& writer) const;
  void deleteSshKey(net::Request& request, net::ResponseWriter& writer) const;
  void getSshKey(net::Request& request, net::ResponseWriter& writer) const;

  void getTeams(net::Request& request, net::ResponseWriter& writer) const;
  void postTeam(net::Request& request, net::ResponseWriter& writer) const;
  void deleteTeam(net::Request& request, net::ResponseWriter& writer) const;
  void getTeam(net::Request& request, net::ResponseWriter& writer) const;
  void putTeam(net::Request& request, net::ResponseWriter& writer) const;
  // Metric streams (metrics_stream.h), one load per stream, each given the request's call
  // context (with the caller) and the path's identifier.
  void getDeviceMetricsStream(net::Request& request, net::ResponseWriter& writer) const;
  void getChassesMetricsStream(net::Request& request, net::ResponseWriter& writer) const;
  void getFacilityMetricsStream(net::Request& request, net::ResponseWriter& writer) const;
  void getGroupsMetricsStream(net::Request& request, net::ResponseWriter& writer) const;
  void getTeamsMetricsStream(net::Request& request, net::ResponseWriter& writer) const;
  void getDashboard1MetricsStream(net::Request& request, net::ResponseWriter& writer) const;
  // Runs the stream loop over `load` with the store, timers and logger of this endpoint.
  void serveMetricsStream(net::Request& request, net::ResponseWriter& writer,
                          std::string_view load_failure_message,
                          absl::FunctionRef<absl::StatusOr<nlohmann::json>()> load) const;
  absl::StatusOr<nlohmann::json> loadDeviceMetrics(grpc::CallContext& ctx,
                                                   const std::string& id) const;
  absl::StatusOr<nlohmann::json> loadChassisMetrics(grpc::CallContext& ctx,
                                                    const std::string& id) const;
  // Appends the agents of the chassis `id` and of every chassis below it, depth first, each
  // chassis looked up once; the first failure ends the walk.
  absl::Status enumerateChassisAgentIDs(grpc::CallContext& ctx, std::vector<std::string>& agents,
                                        const std::string& id) const;
  absl::StatusOr<nlohmann::json> loadFacilityMetrics(grpc::CallContext& ctx,
                                                     const std::string& id) const;
  absl::StatusOr<nlohmann::json> loadGroupMetrics(grpc::CallContext& ctx,
                                                  const std::string& id) const;
  absl::StatusOr<nlohmann::json> loadTeamMetrics(grpc::CallContext& ctx,
                                                 const std::string& id) const;
  absl::StatusOr<nlohmann::json> loadDashboard1Metrics(net::Request& request,
                                                       grpc::CallContext& ctx) const;
  // The readings over the metrics store. REQUIRES: metrics_dao_ is not null.
  MetricReadings readings() const;

  void getDashboard(net::Request& request, net::ResponseWriter& writer) const;

  void getDeviceLatestMetrics(net::Request& request, net::ResponseWriter& writer) const;

  // PromQL queries confined to the caller's series (metrics_query.h).
  void registerMetricsQueryRoutes(net::Router& v1);
  void getMetricsQuery(net::Request& request, net::ResponseWriter& writer) const;
  void postMetricsQuery(net::Request& request, net::ResponseWriter& writer) const;
  void getMetricsQueryRange(net::Request& request, net::ResponseWriter& writer) const;
  void postMetricsQueryRange(net::Request& request, net::ResponseWriter& writer) const;
  void streamMetricsQuery(net::Request& request, net::ResponseWriter& writer) const;
  void serveInstantQuery(net::Request& request, net::ResponseWriter& writer,
                         const QueryParameters& params, std::string_view missing_query) const;
  void serveRangeQuery(net::Request& request, net::ResponseWriter& writer,
                       const QueryParameters& params, std::string_view missing_query,
                       bool require_all) const;
  // The agent's current metric families through its tunnel (empty for a reply of another
  // kind); every line carries the request's "device" field through `logger`.
  absl::StatusOr<std::vector<agent::v1::MetricFamily>> getCurrentDeviceMetrics(
      const log::Logger& logger, const std::string& agent_id) const;

  // A handler that calls `method` on this endpoint.
  net::Handler bind(void (RestEndpoint::*method)(net::Request&, net::ResponseWriter&) const);

  dao::ApiKeysDAO& api_keys_dao_;
  dao::TokensDAO& tokens_dao_;
  dao::UsersDAO& users_dao_;
  redis::Client& redis_client_;
  const mongo::Database& mongo_database_;
  usergrpcserver::UserGrpcServer& user_grpc_server_;
  const AuthorizationMiddleware authorization_;
  prometheus::Registry& server_metrics_;
  const RequestDurationMetrics request_durations_;
  const log::Logger logger_;
  agentgrpcserver::AgentGrpcServer& agent_grpc_server_;
  dao::StateDAO& state_dao_;
  dao::MetricsDAO* const metrics_dao_;
  net::TimerService& timers_;
  net::WorkerPool& worker_pool_;
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_REST_ENDPOINT_H_
