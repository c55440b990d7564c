// GET /dashboards/{id}, the layout of the built-in dashboard, and
// GET /dashboards/{id}/metricsStream, the figures of the caller's own devices for it.

#include "cmd/api/restendpoint/dashboard.h"

#include <string>
#include <vector>

#include "cmd/api/restendpoint/errors.h"
#include "cmd/api/restendpoint/parallel_load.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::restendpoint {
namespace {

// Compared as text, so "01" is not this dashboard.
constexpr std::string_view kBuiltInDashboardID = "1";

// The query text is a template variable of the same name: "agentCount" becomes "{{$agentCount}}".
model::DashboardQuery Placeholder(const std::string& name) {
  return {.name = name, .query = "{{$" + name + "}}"};
}

// Makes a panel with one placeholder query per name, in the order given.
model::DashboardPanel Panel(const std::string& name, std::vector<std::string> queries) {
  // A panel without queries is written with "queries": [], never null.
  model::DashboardPanel panel{.name = name,
                              .queries = model::List<model::DashboardQuery>::Present()};
  for (const std::string& query : queries) panel.queries.push_back(Placeholder(query));
  return panel;
}

}  // namespace

// Builds the layout anew on each call, so callers get a copy of their own and share no state. Rows
// and panels are in the order in which they are added here. The two panels called "Agents" differ
// by row: the one under Status has the total and offline counts, the one under Capacity the online
// count.
model::Dashboard getDashboard1() {
  model::Dashboard dashboard{.id = std::string(kBuiltInDashboardID), .rows = {}};
  dashboard.rows.push_back(
      {.name = "Status", .panels = {Panel("Agents", {"agentCount", "offlineAgentCount"})}});
  // These four panels have no queries, so each is just a titled entry with an empty list.
  dashboard.rows.push_back({.name = "Performance",
                            .panels = {Panel("IOPS", {}), Panel("Throughput", {}),
                                       Panel("Read/Write", {}), Panel("CPU Load", {})}});
  dashboard.rows.push_back(
      {.name = "Capacity",
       .panels = {Panel("Agents", {"onlineAgentCount"}), Panel("Cores", {"onlineCoresCount"}),
                  Panel("Memory", {"onlineMemoryCount"}),
                  Panel("Storage", {"onlineStorageCount"})}});
  return dashboard;
}

void RestEndpoint::registerDashboardRoutes(http::Router& v1) {
  // The layout is built in: its answer waits for nothing.
  v1.Handle("/dashboards/{id}", bind(&RestEndpoint::getDashboard)).Methods({"GET"}).NonBlocking();
  // Long-lived, as this route streams figures, whereas the layout route above gives a single
  // answer.
  v1.Handle("/dashboards/{id}/metricsStream", bind(&RestEndpoint::getDashboard1MetricsStream))
      .Methods({"GET"})
      .LongLived();
}

void RestEndpoint::getDashboard(http::Request& request, http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getDashboard()", {{"id", id}});
  // Only the built-in id has a layout; another one is logged and answered as not found.
  if (id != kBuiltInDashboardID) {
    logger_.Warn("Request for non-existent dashboard", {{"id", id}});
    SendNotFoundError(logger_, writer);
    return;
  }
  Envelope answer;
  answer.Record("dashboard", getDashboard1());
  SendEnvelope(logger_, writer, 200, answer);
}

void RestEndpoint::getDashboard1MetricsStream(http::Request& request,
                                              http::ResponseWriter& writer) const {
  // Every identifier streams the one built-in dashboard's figures.
  logger_.Trace("getDashboard1MetricsStream");
  // Declared before the stream starts because the callback below uses it by reference; the request
  // is captured the same way, as the loader reads the caller from it.
  RequestCallContext ctx(request);
  serveMetricsStream(request, writer, "Failed loading dashboard metrics",
                     [&] { return loadDashboard1Metrics(request, ctx.get()); });
}

// Finds the caller's devices with one query, asks the state store which of their agents are
// online, then takes the metric readings in parallel. The first failing stage returns its status,
// so there is no object with some figures absent.
absl::StatusOr<nlohmann::json> RestEndpoint::loadDashboard1Metrics(http::Request& request,
                                                                   grpc::CallContext& ctx) const {
  logger_.Trace("loadDashboard1Metrics()");
  const std::string* caller = AuthorizationMiddleware::CurrentUserID(request);
  // Without a user id there is neither an owner to filter the devices by nor a value for the scope
  // label, so the load ends before a store is asked.
  if (caller == nullptr || caller->empty()) {
    return absl::UnauthenticatedError("Authentication required");
  }
  user::v1::FindDevicesRequest find;
  // Restricts the query to devices that the caller owns; the projection then names just the two
  // fields needed, as only the agent ids are used.
  find.mutable_filter()->set_owner_user_id(*caller);
  (*find.mutable_projection())["_id"] = 1;
  (*find.mutable_projection())["agent"] = 1;
  absl::StatusOr<user::v1::FindDevicesResponse> found = user_grpc_server_.FindDevices(ctx, find);
  if (!found.ok()) {
    logger_.Error("Failed enumerating devices", {{"error", found.status()}});
    return found.status();
  }
  std::vector<std::string> agents;
  for (const user::v1::Device& device : found->devices()) {
    // A device without an agent has no id to look up in the state store, so it cannot count as
    // online.
    if (!device.agent_id().empty()) agents.push_back(device.agent_id());
  }
  absl::StatusOr<std::vector<std::string>> online = state_dao_.GetOnlineAgentIDsAmong(agents);
  if (!online.ok()) {
    logger_.Error("Failed loading online agents", {{"error", online.status()}});
    return online.status();
  }
  const auto online_count = static_cast<int64_t>(online->size());

  const MetricReadings read = readings();
  // Here the label's name is fixed and its value is the user id; the chassis metrics do the
  // reverse and put the id into the name.
  const ScopeLabel scope{"vornal_userId", *caller};
  // The readings started below write into these two, so they live outside the block that holds the
  // load.
  uint64_t devices = 0;
  OnlineSizes sizes;
  {
    ParallelLoad load(worker_pool_, logger_);
    load.Start("Failed counting devices",
               FillSlot(devices, [&] { return read.countOnlineDevices(ctx, scope); }));
    StartOnlineSizeReadings(load, read, ctx, scope, sizes);
    // Wait for the readings before using the results: until Join has succeeded, "devices" and
    // "sizes" may still be being written.
    if (absl::Status failed = load.Join(); !failed.ok()) return failed;
  }
  nlohmann::json object = nlohmann::json::object();
  object["deviceCount"] = devices;
  object["onlineDeviceCount"] = online_count;
  PutOnlineSizes(object, sizes);
  return object;
}

}  // namespace vornal::restendpoint
