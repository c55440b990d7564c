#ifndef VORNAL_CMD_API_RESTENDPOINT_REST_ENDPOINT_H_
#define VORNAL_CMD_API_RESTENDPOINT_REST_ENDPOINT_H_

#include <prometheus/registry.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "cmd/api/restendpoint/authorization_middleware.h"
#include "cmd/api/restendpoint/health_probe.h"
#include "cmd/api/restendpoint/metric_readings.h"
#include "cmd/api/restendpoint/metric_stream_slots.h"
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
struct User;
}  // namespace vornal::model
namespace vornal::net {
class TimerService;
class WorkerPool;
}  // namespace vornal::net
namespace vornal::dao {
class ApiKeysDAO;
class EmailConfirmationTokensDAO;
class FilesDAO;
class InvitesDAO;
class LinkedAccountsDAO;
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

struct ProviderIdentity;
class OutsideQuota;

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
  // the process's timer service and the pool the readings' parts run on (never the pool of
  // the handlers that wait for them).
  agentgrpcserver::AgentGrpcServer& agent_grpc_server;
  dao::StateDAO& state_dao;
  dao::MetricsDAO* metrics_dao;
  net::TimerService& timers;
  net::WorkerPool& worker_pool;
  // The sign-in and onboarding routes: the confirmation tokens the sign-up e-mail carries and
  // the invites read before acceptance (null: those routes answer the internal-error document).
  dao::EmailConfirmationTokensDAO* email_confirmation_tokens_dao = nullptr;
  dao::InvitesDAO* invites_dao = nullptr;
  // The code grant: the linked accounts it matches sign-ins by and marks (null: the grant
  // answers the internal error), and GitHub's web and API addresses (tests point them at a
  // fake; GitHub has no setting for them).
  dao::LinkedAccountsDAO* linked_accounts_dao = nullptr;
  std::string github_web_url = "https://github.com";
  std::string github_api_url = "https://api.github.com";
  // File uploads: the files store they stream into (null: POST "/fileUpload" answers the
  // internal-error document) and its cap in bytes (max-file-size-mib as the store has it).
  dao::FilesDAO* files_dao = nullptr;
  std::uint64_t max_file_bytes = std::uint64_t{1024} * 1024 * 1024;
  // The password grant's check: counted against guessing (null: bcrypt each time, uncounted).
  PasswordGuard* password_guard = nullptr;
  // The anonymous routes' share of the outside services: sign-ups (their mails) and code
  // grants (their provider calls) per remote address (null: unbounded).
  const OutsideQuota* outside_quota = nullptr;
};

// The REST API under "/v1": each resource's routes behind the request-duration histogram and
// the credential gate, the health check and the server metrics. Every handler answers through
// the user service in process, with the caller the gate recorded.
//
// Ownership: borrows everything in its deps and the router; it must outlive serving.
// Thread-safety: read-only after New but for the count of open metric streams, which guards
// itself; handlers run on any number of threads.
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
  void registerLinkedAccountRoutes(net::Router& v1);
  void registerSshKeyRoutes(net::Router& v1);
  void registerTeamRoutes(net::Router& v1);
  void registerDeviceMetricsRoutes(net::Router& v1);
  void registerChassisMetricsRoutes(net::Router& v1);
  void registerEntityMetricsRoutes(net::Router& v1);
  void registerDashboardRoutes(net::Router& v1);
  void registerAcceptInviteRoutes(net::Router& v1);
  void registerConfirmEmailRoutes(net::Router& v1);
  void registerTokenRoutes(net::Router& v1);
  void registerUserRoutes(net::Router& v1);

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

  void getLinkedAccounts(net::Request& request, net::ResponseWriter& writer) const;
  void postLinkedAccount(net::Request& request, net::ResponseWriter& writer) const;
  void deleteLinkedAccount(net::Request& request, net::ResponseWriter& writer) const;
  void getLinkedAccount(net::Request& request, net::ResponseWriter& writer) const;
  void putLinkedAccount(net::Request& request, net::ResponseWriter& writer) const;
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

  void registerCatalogueRoutes(net::Router& v1);
  void getChassisTypes(net::Request& request, net::ResponseWriter& writer) const;
  void getChassisType(net::Request& request, net::ResponseWriter& writer) const;
  void getDeviceTypes(net::Request& request, net::ResponseWriter& writer) const;
  void getDeviceType(net::Request& request, net::ResponseWriter& writer) const;
  void getHatTypes(net::Request& request, net::ResponseWriter& writer) const;
  void getHatType(net::Request& request, net::ResponseWriter& writer) const;
  void getLambdaTriggerTypes(net::Request& request, net::ResponseWriter& writer) const;
  void getLambdaTriggerType(net::Request& request, net::ResponseWriter& writer) const;
  void getPlans(net::Request& request, net::ResponseWriter& writer) const;
  void getPlan(net::Request& request, net::ResponseWriter& writer) const;
  void getRoles(net::Request& request, net::ResponseWriter& writer) const;
  void getRole(net::Request& request, net::ResponseWriter& writer) const;
  void getServices(net::Request& request, net::ResponseWriter& writer) const;
  void getService(net::Request& request, net::ResponseWriter& writer) const;
  void getTags(net::Request& request, net::ResponseWriter& writer) const;
  void getTag(net::Request& request, net::ResponseWriter& writer) const;
  // The identifiers of the service's visible plans, in the order the user service gives them.
  absl::StatusOr<std::vector<std::string>> loadServicePlans(grpc::CallContext& ctx,
                                                            const std::string& service_id) const;

  void registerFileGroupRoutes(net::Router& v1);
  void getFileGroups(net::Request& request, net::ResponseWriter& writer) const;
  void postFileGroup(net::Request& request, net::ResponseWriter& writer) const;
  void deleteFileGroup(net::Request& request, net::ResponseWriter& writer) const;
  void getFileGroup(net::Request& request, net::ResponseWriter& writer) const;
  void putFileGroup(net::Request& request, net::ResponseWriter& writer) const;

  void registerNetbootProfileRoutes(net::Router& v1);
  void getNetbootProfiles(net::Request& request, net::ResponseWriter& writer) const;
  void postNetbootProfile(net::Request& request, net::ResponseWriter& writer) const;
  void deleteNetbootProfile(net::Request& request, net::ResponseWriter& writer) const;
  void getNetbootProfile(net::Request& request, net::ResponseWriter& writer) const;
  void putNetbootProfile(net::Request& request, net::ResponseWriter& writer) const;

  void registerPipelineRoutes(net::Router& v1);
  void getPipelines(net::Request& request, net::ResponseWriter& writer) const;
  void postPipeline(net::Request& request, net::ResponseWriter& writer) const;
  void deletePipeline(net::Request& request, net::ResponseWriter& writer) const;
  void getPipeline(net::Request& request, net::ResponseWriter& writer) const;
  void putPipeline(net::Request& request, net::ResponseWriter& writer) const;

  void registerLambdaRoutes(net::Router& v1);
  void getLambdas(net::Request& request, net::ResponseWriter& writer) const;
  void postLambda(net::Request& request, net::ResponseWriter& writer) const;
  void deleteLambda(net::Request& request, net::ResponseWriter& writer) const;
  void getLambda(net::Request& request, net::ResponseWriter& writer) const;
  void putLambda(net::Request& request, net::ResponseWriter& writer) const;

  void registerImageRoutes(net::Router& v1);
  void getImages(net::Request& request, net::ResponseWriter& writer) const;
  void getImage(net::Request& request, net::ResponseWriter& writer) const;

  void registerPaymentMethodRoutes(net::Router& v1);
  void getPaymentMethods(net::Request& request, net::ResponseWriter& writer) const;
  void postPaymentMethod(net::Request& request, net::ResponseWriter& writer) const;
  void deletePaymentMethod(net::Request& request, net::ResponseWriter& writer) const;
  void getPaymentMethod(net::Request& request, net::ResponseWriter& writer) const;
  void putPaymentMethod(net::Request& request, net::ResponseWriter& writer) const;

  void registerServiceInstanceRoutes(net::Router& v1);
  void getServiceInstances(net::Request& request, net::ResponseWriter& writer) const;
  void postServiceInstance(net::Request& request, net::ResponseWriter& writer) const;
  void deleteServiceInstance(net::Request& request, net::ResponseWriter& writer) const;
  void getServiceInstance(net::Request& request, net::ResponseWriter& writer) const;
  void putServiceInstance(net::Request& request, net::ResponseWriter& writer) const;

  void registerFileRoutes(net::Router& v1);
  void getFileInfo(net::Request& request, net::ResponseWriter& writer) const;
  void getFile(net::Request& request, net::ResponseWriter& writer) const;
  // A multipart upload streamed into the files store (file_upload.cc).
  void postFile(net::Request& request, net::ResponseWriter& writer) const;
  // Sign-in: the token routes answer OAuth-style error objects (tokens.h).
  void createToken(net::Request& request, net::ResponseWriter& writer) const;
  void refreshToken(net::Request& request, net::ResponseWriter& writer) const;
  // The body as a map of texts; nullopt once answered (400 with `failure`, or 413).
  std::optional<std::map<std::string, std::string>> readTextMapBody(net::Request& request,
                                                                    net::ResponseWriter& writer,
                                                                    std::string_view failure) const;
  void createTokenForPasswordGrant(net::Request& request, net::ResponseWriter& writer,
                                   const std::string& username, const std::string& password) const;
  void createTokenForAuthorizationCodeGrant(net::Request& request, net::ResponseWriter& writer,
                                            const std::string& code,
                                            const std::string& client_id) const;
  // The provider's identity for `code`, or the exchange's error (already logged).
  absl::StatusOr<ProviderIdentity> createTokenForGitHubAuthorizationCodeGrant(
      const std::string& code) const;
  absl::StatusOr<ProviderIdentity> createTokenForGitLabAuthorizationCodeGrant(
      const std::string& code) const;
  // Finds or makes the account and the marked link of a sign-in as `identity` at `idp`, then
  // answers its tokens.
  void afterSuccessfulAuthorizationCodeGrant(net::Request& request, net::ResponseWriter& writer,
                                             const std::string& idp,
                                             const ProviderIdentity& identity) const;
  // Signs an access and a refresh token for `user_id`, records both and answers them.
  void generateAndStoreTokensThenRespond(net::ResponseWriter& writer,
                                         const std::string& user_id) const;

  // Onboarding: sign-up, the account reads, e-mail confirmation and invite acceptance.
  void createUser(net::Request& request, net::ResponseWriter& writer) const;
  void getUser(net::Request& request, net::ResponseWriter& writer) const;
  void getCurrentUser(net::Request& request, net::ResponseWriter& writer) const;
  void getConfirmEmail(net::Request& request, net::ResponseWriter& writer) const;
  // Confirms the account `user_id` that the confirmation `token` named.
  void confirmEmail(net::ResponseWriter& writer, const std::string& token,
                    const std::string& user_id) const;
  // Subscribes a newly confirmed account to the default plan; a failure is only logged.
  void enrollInDefaultPlan(const model::User& user) const;
  void getAcceptInvite(net::Request& request, net::ResponseWriter& writer) const;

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
  // The open metric streams of each user; guards itself (the one member that changes after
  // New).
  mutable MetricStreamSlots metric_stream_slots_;
  net::WorkerPool& worker_pool_;
  dao::EmailConfirmationTokensDAO* const email_confirmation_tokens_dao_;
  dao::InvitesDAO* const invites_dao_;
  dao::LinkedAccountsDAO* const linked_accounts_dao_;
  const std::string github_web_url_;
  const std::string github_api_url_;
  dao::FilesDAO* const files_dao_;
  const std::uint64_t max_file_bytes_;
  PasswordGuard* const password_guard_;
  const OutsideQuota* const outside_quota_;
  // The health route's store checks, each bounded by a deadline.
  const std::unique_ptr<HealthProbe> redis_health_;
  const std::unique_ptr<HealthProbe> mongo_health_;
};

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_REST_ENDPOINT_H_
