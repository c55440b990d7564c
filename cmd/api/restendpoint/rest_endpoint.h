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
#include "internal/http/router.h"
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
namespace vornal::sched {
class TimerService;
class WorkerPool;
}  // namespace vornal::sched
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
  sched::TimerService& timers;
  sched::WorkerPool& worker_pool;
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
  static std::unique_ptr<RestEndpoint> New(const RestEndpointDeps& deps, http::Router& router);

  RestEndpoint(const RestEndpoint&) = delete;
  RestEndpoint& operator=(const RestEndpoint&) = delete;

 private:
  explicit RestEndpoint(const RestEndpointDeps& deps);

  // Registers every resource's routes on the "/v1" sub-router, then its not-found handler.
  void registerV1Routes(http::Router& v1);
  void registerChassisRoutes(http::Router& v1);
  void registerFacilityRoutes(http::Router& v1);
  void registerHealthRoutes(http::Router& v1);
  void registerMetricsRoutes(http::Router& v1);
  void registerApiKeyRoutes(http::Router& v1);
  void registerDeviceRoutes(http::Router& v1);
  void registerFanProfileRoutes(http::Router& v1);
  void registerGroupRoutes(http::Router& v1);
  void registerHatRoutes(http::Router& v1);
  void registerInviteRoutes(http::Router& v1);
  void registerLinkedAccountRoutes(http::Router& v1);
  void registerSshKeyRoutes(http::Router& v1);
  void registerTeamRoutes(http::Router& v1);
  void registerDeviceMetricsRoutes(http::Router& v1);
  void registerChassisMetricsRoutes(http::Router& v1);
  void registerEntityMetricsRoutes(http::Router& v1);
  void registerDashboardRoutes(http::Router& v1);
  void registerAcceptInviteRoutes(http::Router& v1);
  void registerConfirmEmailRoutes(http::Router& v1);
  void registerTokenRoutes(http::Router& v1);
  void registerUserRoutes(http::Router& v1);

  void getHealth(http::Request& request, http::ResponseWriter& writer) const;
  void getMetrics(http::Request& request, http::ResponseWriter& writer) const;

  void getChasses(http::Request& request, http::ResponseWriter& writer) const;
  void postChassis(http::Request& request, http::ResponseWriter& writer) const;
  void deleteChassis(http::Request& request, http::ResponseWriter& writer) const;
  void getChassis(http::Request& request, http::ResponseWriter& writer) const;
  void putChassis(http::Request& request, http::ResponseWriter& writer) const;

  void getFacilities(http::Request& request, http::ResponseWriter& writer) const;
  void postFacility(http::Request& request, http::ResponseWriter& writer) const;
  void deleteFacility(http::Request& request, http::ResponseWriter& writer) const;
  void getFacility(http::Request& request, http::ResponseWriter& writer) const;
  void putFacility(http::Request& request, http::ResponseWriter& writer) const;

  void getApiKeys(http::Request& request, http::ResponseWriter& writer) const;
  void postApiKey(http::Request& request, http::ResponseWriter& writer) const;
  void deleteApiKey(http::Request& request, http::ResponseWriter& writer) const;
  void getApiKey(http::Request& request, http::ResponseWriter& writer) const;

  void getDevices(http::Request& request, http::ResponseWriter& writer) const;
  void postDevice(http::Request& request, http::ResponseWriter& writer) const;
  void deleteDevice(http::Request& request, http::ResponseWriter& writer) const;
  void getDevice(http::Request& request, http::ResponseWriter& writer) const;
  void mergePatchJsonDevice(http::Request& request, http::ResponseWriter& writer) const;
  void putDevice(http::Request& request, http::ResponseWriter& writer) const;

  void getFanProfiles(http::Request& request, http::ResponseWriter& writer) const;
  void postFanProfile(http::Request& request, http::ResponseWriter& writer) const;
  void deleteFanProfile(http::Request& request, http::ResponseWriter& writer) const;
  void getFanProfile(http::Request& request, http::ResponseWriter& writer) const;
  void putFanProfile(http::Request& request, http::ResponseWriter& writer) const;

  void getGroups(http::Request& request, http::ResponseWriter& writer) const;
  void postGroups(http::Request& request, http::ResponseWriter& writer) const;
  void deleteGroup(http::Request& request, http::ResponseWriter& writer) const;
  void getGroup(http::Request& request, http::ResponseWriter& writer) const;
  void putGroup(http::Request& request, http::ResponseWriter& writer) const;

  void getHats(http::Request& request, http::ResponseWriter& writer) const;
  void postHat(http::Request& request, http::ResponseWriter& writer) const;
  void deleteHat(http::Request& request, http::ResponseWriter& writer) const;
  void getHat(http::Request& request, http::ResponseWriter& writer) const;
  void putHat(http::Request& request, http::ResponseWriter& writer) const;

  void getInvites(http::Request& request, http::ResponseWriter& writer) const;
  void postInvite(http::Request& request, http::ResponseWriter& writer) const;
  void deleteInvite(http::Request& request, http::ResponseWriter& writer) const;
  void getInvite(http::Request& request, http::ResponseWriter& writer) const;

  void getSshKeys(http::Request& request, http::ResponseWriter& writer) const;
  void postSshKey(http::Request& request, http::ResponseWriter& writer) const;
  void deleteSshKey(http::Request& request, http::ResponseWriter& writer) const;
  void getSshKey(http::Request& request, http::ResponseWriter& writer) const;

  void getTeams(http::Request& request, http::ResponseWriter& writer) const;
  void postTeam(http::Request& request, http::ResponseWriter& writer) const;
  void deleteTeam(http::Request& request, http::ResponseWriter& writer) const;
  void getTeam(http::Request& request, http::ResponseWriter& writer) const;
  void putTeam(http::Request& request, http::ResponseWriter& writer) const;

  void getLinkedAccounts(http::Request& request, http::ResponseWriter& writer) const;
  void postLinkedAccount(http::Request& request, http::ResponseWriter& writer) const;
  void deleteLinkedAccount(http::Request& request, http::ResponseWriter& writer) const;
  void getLinkedAccount(http::Request& request, http::ResponseWriter& writer) const;
  void putLinkedAccount(http::Request& request, http::ResponseWriter& writer) const;
  // Metric streams (metrics_stream.h), one load per stream, each given the request's call
  // context (with the caller) and the path's identifier.
  void getDeviceMetricsStream(http::Request& request, http::ResponseWriter& writer) const;
  void getChassesMetricsStream(http::Request& request, http::ResponseWriter& writer) const;
  void getFacilityMetricsStream(http::Request& request, http::ResponseWriter& writer) const;
  void getGroupsMetricsStream(http::Request& request, http::ResponseWriter& writer) const;
  void getTeamsMetricsStream(http::Request& request, http::ResponseWriter& writer) const;
  void getDashboard1MetricsStream(http::Request& request, http::ResponseWriter& writer) const;
  // Runs the stream loop over `load` with the store, timers and logger of this endpoint.
  void serveMetricsStream(http::Request& request, http::ResponseWriter& writer,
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
  absl::StatusOr<nlohmann::json> loadDashboard1Metrics(http::Request& request,
                                                       grpc::CallContext& ctx) const;
  // The readings over the metrics store. REQUIRES: metrics_dao_ is not null.
  MetricReadings readings() const;

  void getDashboard(http::Request& request, http::ResponseWriter& writer) const;

  void getDeviceLatestMetrics(http::Request& request, http::ResponseWriter& writer) const;

  // PromQL queries confined to the caller's series (metrics_query.h).
  void registerMetricsQueryRoutes(http::Router& v1);
  void getMetricsQuery(http::Request& request, http::ResponseWriter& writer) const;
  void postMetricsQuery(http::Request& request, http::ResponseWriter& writer) const;
  void getMetricsQueryRange(http::Request& request, http::ResponseWriter& writer) const;
  void postMetricsQueryRange(http::Request& request, http::ResponseWriter& writer) const;
  void streamMetricsQuery(http::Request& request, http::ResponseWriter& writer) const;
  void serveInstantQuery(http::Request& request, http::ResponseWriter& writer,
                         const QueryParameters& params, std::string_view missing_query) const;
  void serveRangeQuery(http::Request& request, http::ResponseWriter& writer,
                       const QueryParameters& params, std::string_view missing_query,
                       bool require_all) const;
  // The agent's current metric families through its tunnel (empty for a reply of another
  // kind); every line carries the request's "device" field through `logger`.
  absl::StatusOr<std::vector<agent::v1::MetricFamily>> getCurrentDeviceMetrics(
      const log::Logger& logger, const std::string& agent_id) const;

  void registerCatalogueRoutes(http::Router& v1);
  void getChassisTypes(http::Request& request, http::ResponseWriter& writer) const;
  void getChassisType(http::Request& request, http::ResponseWriter& writer) const;
  void getDeviceTypes(http::Request& request, http::ResponseWriter& writer) const;
  void getDeviceType(http::Request& request, http::ResponseWriter& writer) const;
  void getHatTypes(http::Request& request, http::ResponseWriter& writer) const;
  void getHatType(http::Request& request, http::ResponseWriter& writer) const;
  void getLambdaTriggerTypes(http::Request& request, http::ResponseWriter& writer) const;
  void getLambdaTriggerType(http::Request& request, http::ResponseWriter& writer) const;
  void getPlans(http::Request& request, http::ResponseWriter& writer) const;
  void getPlan(http::Request& request, http::ResponseWriter& writer) const;
  void getRoles(http::Request& request, http::ResponseWriter& writer) const;
  void getRole(http::Request& request, http::ResponseWriter& writer) const;
  void getServices(http::Request& request, http::ResponseWriter& writer) const;
  void getService(http::Request& request, http::ResponseWriter& writer) const;
  void getTags(http::Request& request, http::ResponseWriter& writer) const;
  void getTag(http::Request& request, http::ResponseWriter& writer) const;
  // The identifiers of the service's visible plans, in the order the user service gives them.
  absl::StatusOr<std::vector<std::string>> loadServicePlans(grpc::CallContext& ctx,
                                                            const std::string& service_id) const;

  void registerFileGroupRoutes(http::Router& v1);
  void getFileGroups(http::Request& request, http::ResponseWriter& writer) const;
  void postFileGroup(http::Request& request, http::ResponseWriter& writer) const;
  void deleteFileGroup(http::Request& request, http::ResponseWriter& writer) const;
  void getFileGroup(http::Request& request, http::ResponseWriter& writer) const;
  void putFileGroup(http::Request& request, http::ResponseWriter& writer) const;

  void registerNetbootProfileRoutes(http::Router& v1);
  void getNetbootProfiles(http::Request& request, http::ResponseWriter& writer) const;
  void postNetbootProfile(http::Request& request, http::ResponseWriter& writer) const;
  void deleteNetbootProfile(http::Request& request, http::ResponseWriter& writer) const;
  void getNetbootProfile(http::Request& request, http::ResponseWriter& writer) const;
  void putNetbootProfile(http::Request& request, http::ResponseWriter& writer) const;

  void registerPipelineRoutes(http::Router& v1);
  void getPipelines(http::Request& request, http::ResponseWriter& writer) const;
  void postPipeline(http::Request& request, http::ResponseWriter& writer) const;
  void deletePipeline(http::Request& request, http::ResponseWriter& writer) const;
  void getPipeline(http::Request& request, http::ResponseWriter& writer) const;
  void putPipeline(http::Request& request, http::ResponseWriter& writer) const;

  void registerLambdaRoutes(http::Router& v1);
  void getLambdas(http::Request& request, http::ResponseWriter& writer) const;
  void postLambda(http::Request& request, http::ResponseWriter& writer) const;
  void deleteLambda(http::Request& request, http::ResponseWriter& writer) const;
  void getLambda(http::Request& request, http::ResponseWriter& writer) const;
  void putLambda(http::Request& request, http::ResponseWriter& writer) const;

  void registerImageRoutes(http::Router& v1);
  void getImages(http::Request& request, http::ResponseWriter& writer) const;
  void getImage(http::Request& request, http::ResponseWriter& writer) const;

  void registerPaymentMethodRoutes(http::Router& v1);
  void getPaymentMethods(http::Request& request, http::ResponseWriter& writer) const;
  void postPaymentMethod(http::Request& request, http::ResponseWriter& writer) const;
  void deletePaymentMethod(http::Request& request, http::ResponseWriter& writer) const;
  void getPaymentMethod(http::Request& request, http::ResponseWriter& writer) const;
  void putPaymentMethod(http::Request& request, http::ResponseWriter& writer) const;

  void registerServiceInstanceRoutes(http::Router& v1);
  void getServiceInstances(http::Request& request, http::ResponseWriter& writer) const;
  void postServiceInstance(http::Request& request, http::ResponseWriter& writer) const;
  void deleteServiceInstance(http::Request& request, http::ResponseWriter& writer) const;
  void getServiceInstance(http::Request& request, http::ResponseWriter& writer) const;
  void putServiceInstance(http::Request& request, http::ResponseWriter& writer) const;

  void registerFileRoutes(http::Router& v1);
  void getFileInfo(http::Request& request, http::ResponseWriter& writer) const;
  void getFile(http::Request& request, http::ResponseWriter& writer) const;
  // A multipart upload streamed into the files store (file_upload.cc).
  void postFile(http::Request& request, http::ResponseWriter& writer) const;
  // Sign-in: the token routes answer OAuth-style error objects (tokens.h).
  void createToken(http::Request& request, http::ResponseWriter& writer) const;
  void refreshToken(http::Request& request, http::ResponseWriter& writer) const;
  // The body as a map of texts; nullopt once answered (400 with `failure`, or 413).
  std::optional<std::map<std::string, std::string>> readTextMapBody(http::Request& request,
                                                                    http::ResponseWriter& writer,
                                                                    std::string_view failure) const;
  void createTokenForPasswordGrant(http::Request& request, http::ResponseWriter& writer,
                                   const std::string& username, const std::string& password) const;
  void createTokenForAuthorizationCodeGrant(http::Request& request, http::ResponseWriter& writer,
                                            const std::string& code,
                                            const std::string& client_id) const;
  // The provider's identity for `code`, or the exchange's error (already logged).
  absl::StatusOr<ProviderIdentity> createTokenForGitHubAuthorizationCodeGrant(
      const std::string& code) const;
  absl::StatusOr<ProviderIdentity> createTokenForGitLabAuthorizationCodeGrant(
      const std::string& code) const;
  // Finds or makes the account and the marked link of a sign-in as `identity` at `idp`, then
  // answers its tokens.
  void afterSuccessfulAuthorizationCodeGrant(http::Request& request, http::ResponseWriter& writer,
                                             const std::string& idp,
                                             const ProviderIdentity& identity) const;
  // Signs an access and a refresh token for `user_id`, records both and answers them.
  void generateAndStoreTokensThenRespond(http::ResponseWriter& writer,
                                         const std::string& user_id) const;

  // Onboarding: sign-up, the account reads, e-mail confirmation and invite acceptance.
  void createUser(http::Request& request, http::ResponseWriter& writer) const;
  void getUser(http::Request& request, http::ResponseWriter& writer) const;
  void getCurrentUser(http::Request& request, http::ResponseWriter& writer) const;
  void getConfirmEmail(http::Request& request, http::ResponseWriter& writer) const;
  // Confirms the account `user_id` that the confirmation `token` named.
  void confirmEmail(http::ResponseWriter& writer, const std::string& token,
                    const std::string& user_id) const;
  // Subscribes a newly confirmed account to the default plan; a failure is only logged.
  void enrollInDefaultPlan(const model::User& user) const;
  void getAcceptInvite(http::Request& request, http::ResponseWriter& writer) const;

  // A handler that calls `method` on this endpoint.
  http::Handler bind(void (RestEndpoint::*method)(http::Request&, http::ResponseWriter&) const);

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
  sched::TimerService& timers_;
  // The open metric streams of each user and their loads' turns; guards itself (the one
  // member that changes after New).
  mutable MetricStreamSlots metric_stream_slots_;
  sched::WorkerPool& worker_pool_;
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
