// GET /chasses/{id}/metricsStream: a chassis and everything below it: its agents, sizes and
// temperatures, overall and per device.

#include <set>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/parallel_load.h"
#include "cmd/api/restendpoint/request_support.h"
#include "cmd/api/restendpoint/rest_endpoint.h"
#include "cmd/api/storage/dao/state_dao.h"
#include "cmd/api/usergrpcserver/user_grpc_server.h"
#include "internal/http/request.h"
#include "pkg/stringarray/stringarray.h"

namespace vornal::restendpoint {
namespace {

// A per-device map as JSON: null when the reading found no series.
nlohmann::json DeviceValuesJson(const DeviceValues& values) {
  if (!values.has_value()) return nullptr;
  // The object is created before the loop, so a map that is present but empty becomes {} and stays
  // distinct from null.
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [device, value] : *values) object[device] = value;
  return object;
}

}  // namespace

void RestEndpoint::registerChassisMetricsRoutes(http::Router& v1) {
  v1.Handle("/chasses/{id}/metricsStream", bind(&RestEndpoint::getChassesMetricsStream))
      .Methods({"GET"})
      .LongLived();
}

void RestEndpoint::getChassesMetricsStream(http::Request& request,
                                           http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getChassesMetricsStream", {{"chassis", id}});
  RequestCallContext ctx(request);
  // The callback captures the call context and the id by reference. Both are locals of this
  // handler, so it must not run after the handler has returned.
  serveMetricsStream(request, writer, "Failed loading chassis metrics",
                     [&] { return loadChassisMetrics(ctx.get(), id); });
}

// Appends to "agents" the agent id of each device on chassis "id" and on those below it, in walk
// order; existing entries are kept. The service is asked one call at a time, once per chassis
// visited and once per device listed. The first failing call ends the walk with its status, and
// "agents" then holds an incomplete list that the caller should not use.
absl::Status RestEndpoint::enumerateChassisAgentIDs(grpc::CallContext& ctx,
                                                    std::vector<std::string>& agents,
                                                    const std::string& id) const {
  // Depth first with an explicit stack (trees may be thousands deep and handler stacks are
  // small): children are pushed in reverse so that the first is walked next, its whole subtree
  // before its next sibling, as a recursive walk would.
  std::set<std::string> visited;
  std::vector<std::string> pending{id};
  // With A holding B and C, and B holding D, the stack goes [A], [C, B], [C, D], [C], [], which
  // visits A, B, D, C.
  while (!pending.empty()) {
    // The id is moved out first because pop_back destroys the element.
    const std::string chassis_id = std::move(pending.back());
    pending.pop_back();
    // An id can be pushed twice, by two parents or by a cycle such as A holding B and B holding A.
    // Dropping the repeat makes the walk end on a cycle and keeps a shared subtree from being
    // counted twice.
    if (!visited.insert(chassis_id).second) continue;

    // Related records are not requested here, unlike in getChassis: the walk needs just the device
    // ids and the child ids.
    user::v1::FindChassisRequest find;
    find.set_id(chassis_id);
    absl::StatusOr<user::v1::FindChassisResponse> chassis =
        user_grpc_server_.FindChassis(ctx, find);
    if (!chassis.ok()) {
      logger_.Error("Failed loading chassis", {{"error", chassis.status()}});
      return chassis.status();
    }
    for (const std::string& device_id : chassis->chassis().device_ids()) {
      user::v1::FindDeviceRequest find_device;
      find_device.set_id(device_id);
      absl::StatusOr<user::v1::FindDeviceResponse> device =
          user_grpc_server_.FindDevice(ctx, find_device);
      if (!device.ok()) {
        logger_.Error("Failed loading device", {{"error", device.status()}});
        return device.status();
      }
      // A device without an agent is left out and so does not show in deviceCount. Ids are not
      // deduplicated here.
      if (!device->device().agent_id().empty()) agents.push_back(device->device().agent_id());
    }
    const auto& children = chassis->chassis().child_chassis_ids();
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
      pending.push_back(*child);
    }
  }
  return absl::OkStatus();
}

// Collects the agents by walking the tree, asks the state store which are online, then takes the
// metric readings in parallel. A failure in one of these stages returns its status, never a partly
// filled object.
absl::StatusOr<nlohmann::json> RestEndpoint::loadChassisMetrics(grpc::CallContext& ctx,
                                                                const std::string& id) const {
  logger_.Trace("loadChassisMetrics()");
  std::vector<std::string> agents;
  if (absl::Status walked = enumerateChassisAgentIDs(ctx, agents, id); !walked.ok()) {
    logger_.Error("Failed enumerating devices on chassis", {{"error", walked}});
    return walked;
  }
  absl::StatusOr<std::vector<std::string>> online = state_dao_.GetOnlineAgentIDsAmong(agents);
  if (!online.ok()) {
    logger_.Error("Failed loading online agents", {{"error", online.status()}});
    return online.status();
  }
  // Counts agents, not devices: of five devices with four agents, deviceCount is 4.
  const auto device_count = static_cast<int64_t>(agents.size());
  const auto online_count = static_cast<int64_t>(online->size());

  const MetricReadings read = readings();
  // The chassis id is part of the label's name and the value is a constant "1": chassis 42 is read
  // under vornal_chassisId_42 = "1".
  const ScopeLabel scope{absl::StrCat("vornal_chassisId_", id), "1"};
  // The parallel readings write into these variables, so they are declared outside the block that
  // holds the load and outlive it.
  OnlineSizes sizes;
  DeviceValuesWithOverall min_temps;
  DeviceValuesWithOverall mean_temps;
  DeviceValuesWithOverall max_temps;
  DeviceValues current_temps;
  {
    ParallelLoad load(worker_pool_, logger_);
    StartOnlineSizeReadings(load, read, ctx, scope, sizes);
    load.Start("Failed requesting chassis min temps",
               FillSlot(min_temps, [&] { return read.getMinTempsC(ctx, scope); }));
    load.Start("Failed requesting chassis mean temps",
               FillSlot(mean_temps, [&] { return read.getMeanTempsC(ctx, scope); }));
    load.Start("Failed requesting chassis max temps",
               FillSlot(max_temps, [&] { return read.getMaxTempsC(ctx, scope); }));
    load.Start("Failed requesting chassis current temps",
               FillSlot(current_temps, [&] { return read.getCurrentTempsC(ctx, scope); }));
    // The results may be read only after Join has succeeded; a failed reading leaves the function
    // before the object is built.
    if (absl::Status failed = load.Join(); !failed.ok()) return failed;
  }

  nlohmann::json object = nlohmann::json::object();
  object["deviceCount"] = device_count;
  object["onlineDeviceCount"] = online_count;
  PutOnlineSizes(object, sizes);
  object["currentTempsByDeviceC"] = DeviceValuesJson(current_temps);
  object["maxTempC"] = max_temps.overall;
  object["maxTempsByDeviceC"] = DeviceValuesJson(max_temps.by_device);
  object["minTempC"] = min_temps.overall;
  object["minTempsByDeviceC"] = DeviceValuesJson(min_temps.by_device);
  object["meanTempC"] = mean_temps.overall;
  object["meanTempsByDeviceC"] = DeviceValuesJson(mean_temps.by_device);
  return object;
}

}  // namespace vornal::restendpoint
