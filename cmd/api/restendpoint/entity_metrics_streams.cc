// GET /facilities/{id}/metricsStream, /groups/{id}/metricsStream and /teams/{id}/metricsStream:
// the sizes that the devices of a facility, group or team report, and how many report.

#include <string>
#include <vector>

#include "cmd/api/restendpoint/parallel_load.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::restendpoint {
namespace {

absl::StatusOr<OnlineSizes> LoadOnlineSizes(sched::WorkerPool& pool, const log::Logger& logger,
                                            const MetricReadings& read,
                                            const grpc::CallContext& ctx, const ScopeLabel& scope) {
  OnlineSizes sizes;
  ParallelLoad load(pool, logger);
  StartOnlineSizeReadings(load, read, ctx, scope, sizes);
  if (absl::Status failed = load.Join(); !failed.ok()) return failed;
  return sizes;
}

template <typename Count>
nlohmann::json EntityObject(Count device_count, Count online_count, const OnlineSizes& sizes) {
  nlohmann::json object = nlohmann::json::object();
  object["deviceCount"] = device_count;
  object["onlineDeviceCount"] = online_count;
  PutOnlineSizes(object, sizes);
  return object;
}

}  // namespace

void RestEndpoint::registerEntityMetricsRoutes(http::Router& v1) {
  v1.Handle("/facilities/{id}/metricsStream", bind(&RestEndpoint::getFacilityMetricsStream))
      .Methods({"GET"})
      .LongLived();
  v1.Handle("/groups/{id}/metricsStream", bind(&RestEndpoint::getGroupsMetricsStream))
      .Methods({"GET"})
      .LongLived();
  v1.Handle("/teams/{id}/metricsStream", bind(&RestEndpoint::getTeamsMetricsStream))
      .Methods({"GET"})
      .LongLived();
}

void RestEndpoint::getFacilityMetricsStream(http::Request& request,
                                            http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getFacilityMetricsStream", {{"facility", id}});
  RequestCallContext ctx(request);
  serveMetricsStream(request, writer, "Failed loading facility metrics",
                     [&] { return loadFacilityMetrics(ctx.get(), id); });
}

void RestEndpoint::getGroupsMetricsStream(http::Request& request,
                                          http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getGroupsMetricsStream", {{"group", id}});
  RequestCallContext ctx(request);
  serveMetricsStream(request, writer, "Failed loading group metrics",
                     [&] { return loadGroupMetrics(ctx.get(), id); });
}

void RestEndpoint::getTeamsMetricsStream(http::Request& request,
                                         http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getTeamsMetricsStream", {{"team", id}});
  RequestCallContext ctx(request);
  serveMetricsStream(request, writer, "Failed loading team metrics",
                     [&] { return loadTeamMetrics(ctx.get(), id); });
}

absl::StatusOr<nlohmann::json> RestEndpoint::loadFacilityMetrics(grpc::CallContext& ctx,
                                                                 const std::string& id) const {
  logger_.Trace("loadFacilityMetrics()");
  user::v1::FindFacilityRequest find;
  find.set_id(id);
  if (absl::StatusOr<user::v1::FindFacilityResponse> found =
          user_grpc_server_.FindFacility(ctx, find);
      !found.ok()) {
    return found.status();
  }
  // No agents are gathered for a facility: its devices count only in the readings.
  const std::vector<std::string> agents;
  absl::StatusOr<std::vector<std::string>> online = state_dao_.GetOnlineAgentIDsAmong(agents);
  if (!online.ok()) {
    logger_.Error("Failed loading online agents", {{"error", online.status()}});
    return online.status();
  }
  const auto device_count = static_cast<int64_t>(agents.size());
  const auto online_count = static_cast<int64_t>(online->size());
  absl::StatusOr<OnlineSizes> sizes =
      LoadOnlineSizes(worker_pool_, logger_, readings(), ctx, {"vornal_facilityId", id});
  if (!sizes.ok()) return sizes.status();
  return EntityObject(device_count, online_count, *sizes);
}

absl::StatusOr<nlohmann::json> RestEndpoint::loadGroupMetrics(grpc::CallContext& ctx,
                                                              const std::string& id) const {
  logger_.Trace("loadGroupMetrics()");
  user::v1::FindGroupRequest find;
  find.set_id(id);
  if (absl::StatusOr<user::v1::FindGroupResponse> found = user_grpc_server_.FindGroup(ctx, find);
      !found.ok()) {
    return found.status();
  }
  const MetricReadings read = readings();
  const ScopeLabel scope{"vornal_groupId", id};
  absl::StatusOr<uint64_t> devices = read.countOnlineDevices(ctx, scope);
  if (!devices.ok()) {
    logger_.Error("Failed counting group devices", {{"error", devices.status()}});
    return devices.status();
  }
  absl::StatusOr<OnlineSizes> sizes = LoadOnlineSizes(worker_pool_, logger_, read, ctx, scope);
  if (!sizes.ok()) return sizes.status();
  return EntityObject(*devices, *devices, *sizes);
}

absl::StatusOr<nlohmann::json> RestEndpoint::loadTeamMetrics(grpc::CallContext& ctx,
                                                             const std::string& id) const {
  logger_.Trace("loadTeamMetrics()");
  user::v1::FindTeamRequest find;
  find.set_id(id);
  if (absl::StatusOr<user::v1::FindTeamResponse> found = user_grpc_server_.FindTeam(ctx, find);
      !found.ok()) {
    return found.status();
  }
  const MetricReadings read = readings();
  const ScopeLabel scope{"vornal_teamId", id};
  absl::StatusOr<uint64_t> devices = read.countOnlineDevices(ctx, scope);
  if (!devices.ok()) {
    logger_.Error("Failed counting team devices", {{"error", devices.status()}});
    return devices.status();
  }
  absl::StatusOr<OnlineSizes> sizes = LoadOnlineSizes(worker_pool_, logger_, read, ctx, scope);
  if (!sizes.ok()) return sizes.status();
  return EntityObject(*devices, *devices, *sizes);
}

}  // namespace vornal::restendpoint
