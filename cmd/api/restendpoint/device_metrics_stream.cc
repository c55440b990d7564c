// GET /devices/{id}/metricsStream: one device's agent, sizes and highest temperature, and the
// sixteen figures of a Sixfab UPS HAT when it carries one.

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

// Registers both metrics routes of a device. The stream is marked long-lived because it stays
// open, while "/metrics" collects once, answers and ends.
void RestEndpoint::registerDeviceMetricsRoutes(http::Router& v1) {
  v1.Handle("/devices/{id}/metricsStream", bind(&RestEndpoint::getDeviceMetricsStream))
      .Methods({"GET"})
      .LongLived();
  v1.Handle("/devices/{id}/metrics", bind(&RestEndpoint::getDeviceLatestMetrics)).Methods({"GET"});
}

void RestEndpoint::getDeviceMetricsStream(http::Request& request,
                                          http::ResponseWriter& writer) const {
  const std::string id(request.PathVar("id"));
  logger_.Trace("getDeviceMetricsStream", {{"device", id}});
  RequestCallContext ctx(request);
  // The loader captures `ctx` and `id` by reference, so it may run only while this handler is on
  // the stack; it must not be kept for later use.
  serveMetricsStream(request, writer, "Failed loading device metrics",
                     [&] { return loadDeviceMetrics(ctx.get(), id); });
}

// Builds one reading of the stream. The device and its online state are loaded first, one after
// the other, and an error in either fails the reading. The HAT lookup then decides which figures
// to request, and these load in parallel.
absl::StatusOr<nlohmann::json> RestEndpoint::loadDeviceMetrics(grpc::CallContext& ctx,
                                                               const std::string& id) const {
  logger_.Trace("loadDeviceMetrics()");
  user::v1::FindDeviceRequest find;
  find.set_id(id);
  absl::StatusOr<user::v1::FindDeviceResponse> found = user_grpc_server_.FindDevice(ctx, find);
  if (!found.ok()) {
    logger_.Error("Failed loading device", {{"error", found.status()}});
    return found.status();
  }
  const user::v1::Device& device = found->device();
  // Holds one id or none, so the "deviceCount" taken from its size is 1 for a device with an agent
  // and 0 for a device without one.
  std::vector<std::string> agents;
  if (device.has_agent_id()) agents.push_back(device.agent_id());

  absl::StatusOr<std::vector<std::string>> online = state_dao_.GetOnlineAgentIDsAmong(agents);
  if (!online.ok()) {
    logger_.Error("Failed loading online agents", {{"error", online.status()}});
    return online.status();
  }
  const auto device_count = static_cast<int64_t>(agents.size());
  const auto online_count = static_cast<int64_t>(online->size());

  // Stays false when the device has no HAT, when the HAT is of another type and when its lookup
  // fails. A failed lookup is logged and costs the UPS figures, not the whole reading.
  bool ups_hat = false;
  if (device.has_hat_id()) {
    user::v1::FindHatRequest find_hat;
    find_hat.set_id(device.hat_id());
    absl::StatusOr<user::v1::FindHatResponse> hat = user_grpc_server_.FindHat(ctx, find_hat);
    if (!hat.ok()) {
      logger_.Error("Failed looking up HAT", {{"error", hat.status()}});
    } else {
      ups_hat = hat->hat().hat_type_id() == kSixfabUpsHatTypeID;
    }
  }

  const MetricReadings read = readings();
  // Narrows the shared readings, sizes and highest temperature, to this device by its label. The
  // UPS HAT readings take the bare id instead.
  const ScopeLabel scope{"vornal_deviceId", id};
  // The slots that the parallel tasks write into. They are declared outside the block below so
  // that they outlive `load`, whose tasks hold references to them; moving one inside the block
  // would leave it out of reach of the JSON code.
  OnlineSizes sizes;
  double max_temp = 0;
  double battery_health = 0;
  double battery_level = 0;
  SensorValues current;
  double fan_speed = 0;
  SensorValues power;
  SensorValues temperature;
  SensorValues voltage;
  double working_mode = 0;
  {
    ParallelLoad load(worker_pool_, logger_);
    StartOnlineSizeReadings(load, read, ctx, scope, sizes);
    load.Start("Failed getting temp",
               FillSlot(max_temp, [&] { return read.getMaxTempC(ctx, scope); }));
    // Eight tasks fill sixteen figures: current, power, temperature and voltage bring three each
    // (battery, input, system), which makes twelve, and health, level, fan speed and working mode
    // bring one each. A new figure needs a slot above, a task here and a key below.
    if (ups_hat) {
      load.Start("Failed getting Sixfab UPS HAT battery health", FillSlot(battery_health, [&] {
                   return read.getSixfabUpsHatBatteryHealth(ctx, id);
                 }));
      load.Start("Failed getting Sixfab UPS HAT battery level", FillSlot(battery_level, [&] {
                   return read.getSixfabUpsHatBatteryLevel(ctx, id);
                 }));
      load.Start("Failed getting Sixfab UPS HAT current",
                 FillSlot(current, [&] { return read.getSixfabUpsHatCurrent(ctx, id); }));
      load.Start("Failed getting Sixfab UPS HAT fan speed",
                 FillSlot(fan_speed, [&] { return read.getSixfabUpsHatFanSpeed(ctx, id); }));
      load.Start("Failed getting Sixfab UPS HAT power",
                 FillSlot(power, [&] { return read.getSixfabUpsHatPower(ctx, id); }));
      load.Start("Failed getting Sixfab UPS HAT temperature",
                 FillSlot(temperature, [&] { return read.getSixfabUpsHatTemperature(ctx, id); }));
      load.Start("Failed getting Sixfab UPS HAT voltage",
                 FillSlot(voltage, [&] { return read.getSixfabUpsHatVoltage(ctx, id); }));
      load.Start("Failed getting Sixfab UPS HAT working mode",
                 FillSlot(working_mode, [&] { return read.getSixfabUpsHatWorkingMode(ctx, id); }));
    }
    // The slots are read only after the join. One failed reading returns its error in place of a
    // partly filled object.
    if (absl::Status failed = load.Join(); !failed.ok()) return failed;
  }

  // The keys are the same for each device, so a client need not test for them. Without a UPS HAT
  // the single figures, such as "sixfabUpsHatFanSpeed", keep their initial 0, which by itself
  // can't be told from a measured 0.
  nlohmann::json object = nlohmann::json::object();
  object["deviceCount"] = device_count;
  object["onlineDeviceCount"] = online_count;
  PutOnlineSizes(object, sizes);
  object["maxTempC"] = max_temp;
  object["sixfabUpsHatBatteryCurrent"] = current.battery;
  object["sixfabUpsHatInputCurrent"] = current.input;
  object["sixfabUpsHatSystemCurrent"] = current.system;
  object["sixfabUpsHatBatteryPower"] = power.battery;
  object["sixfabUpsHatInputPower"] = power.input;
  object["sixfabUpsHatSystemPower"] = power.system;
  object["sixfabUpsHatBatteryTempC"] = temperature.battery;
  object["sixfabUpsHatInputTempC"] = temperature.input;
  object["sixfabUpsHatSystemTempC"] = temperature.system;
  object["sixfabUpsHatBatteryVoltage"] = voltage.battery;
  object["sixfabUpsHatInputVoltage"] = voltage.input;
  object["sixfabUpsHatSystemVoltage"] = voltage.system;
  object["sixfabUpsHatBatteryHealth"] = battery_health;
  object["sixfabUpsHatBatteryLevel"] = battery_level;
  object["sixfabUpsHatFanSpeed"] = fan_speed;
  object["sixfabUpsHatWorkingMode"] = working_mode;
  return object;
}

}  // namespace vornal::restendpoint
