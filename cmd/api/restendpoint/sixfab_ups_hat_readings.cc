// The readings of a Sixfab UPS HAT, each confined to one device. The fan speed is the raw
// series; the others are rollups over the window.

#include "cmd/api/restendpoint/metric_readings.h"

namespace vornal::restendpoint {
namespace {

// Pairs the label name with its value in the order in which the two %s stand in the queries below.
// For device "d1" the selector ends in vornal_deviceId="d1". Dropping this matcher from a query
// would mix in the readings of other devices.
ScopeLabel DeviceScope(const std::string& device_id) { return {"vornal_deviceId", device_id}; }

}  // namespace

// Takes the highest value in the window and answers a single number. The raw string literal lets
// the quotes of the query stand without escapes.
absl::StatusOr<double> MetricReadings::getSixfabUpsHatBatteryHealth(
    const grpc::CallContext& ctx, const std::string& device_id) const {
  return firstValueReading(
      ctx, R"(max_over_time(node_hwmon_sixfab_battery_health{device="ups-hat",%s="%s"}))",
      "Failed querying metrics to get Sixfab UPS HAT battery health", DeviceScope(device_id));
}

// Uses the maximum as the health reading does, so a level that fell during the window is still
// answered as its highest value. Samples of 80, 75 and 70 give 80.
absl::StatusOr<double> MetricReadings::getSixfabUpsHatBatteryLevel(
    const grpc::CallContext& ctx, const std::string& device_id) const {
  return firstValueReading(
      ctx, R"(max_over_time(node_hwmon_sixfab_battery_level{device="ups-hat",%s="%s"}))",
      "Failed querying metrics to get Sixfab UPS HAT battery level", DeviceScope(device_id));
}

// An average smooths the samples of the window, so a short spike shows only in part. The result is
// a SensorValues from sensorReading, not the single number that firstValueReading gives.
absl::StatusOr<SensorValues> MetricReadings::getSixfabUpsHatCurrent(
    const grpc::CallContext& ctx, const std::string& device_id) const {
  return sensorReading(ctx, R"(avg_over_time(node_hwmon_sixfab_current{device="ups-hat",%s="%s"}))",
                       "Failed querying metrics to get Sixfab UPS HAT current",
                       DeviceScope(device_id));
}

// No rollup wraps the selector here, so the value is not smoothed or raised by earlier samples.
absl::StatusOr<double> MetricReadings::getSixfabUpsHatFanSpeed(const grpc::CallContext& ctx,
                                                               const std::string& device_id) const {
  return firstValueReading(ctx, R"(node_hwmon_sixfab_fan_speed{device="ups-hat",%s="%s"})",
                           "Failed querying metrics to get Sixfab UPS HAT fan speed",
                           DeviceScope(device_id));
}

absl::StatusOr<SensorValues> MetricReadings::getSixfabUpsHatPower(
    const grpc::CallContext& ctx, const std::string& device_id) const {
  return sensorReading(ctx, R"(avg_over_time(node_hwmon_sixfab_power{device="ups-hat",%s="%s"}))",
                       "Failed querying metrics to get Sixfab UPS HAT power",
                       DeviceScope(device_id));
}

// Averaged like current, power and voltage, so these four can be compared over the same kind of
// rollup. The metric's name gives the unit as Celsius, and no conversion is made here.
absl::StatusOr<SensorValues> MetricReadings::getSixfabUpsHatTemperature(
    const grpc::CallContext& ctx, const std::string& device_id) const {
  return sensorReading(
      ctx, R"(avg_over_time(node_hwmon_sixfab_temp_celsius{device="ups-hat",%s="%s"}))",
      "Failed querying metrics to get Sixfab UPS HAT temperature", DeviceScope(device_id));
}

absl::StatusOr<SensorValues> MetricReadings::getSixfabUpsHatVoltage(
    const grpc::CallContext& ctx, const std::string& device_id) const {
  return sensorReading(ctx, R"(avg_over_time(node_hwmon_sixfab_voltage{device="ups-hat",%s="%s"}))",
                       "Failed querying metrics to get Sixfab UPS HAT voltage",
                       DeviceScope(device_id));
}

// The mode is read with a maximum and not an average, because an average could yield a number that
// is no mode at all. Samples of 1 and 2 give 2, where an average would give 1.5. If the mode
// changed within the window, the higher one is answered.
absl::StatusOr<double> MetricReadings::getSixfabUpsHatWorkingMode(
    const grpc::CallContext& ctx, const std::string& device_id) const {
  return firstValueReading(
      ctx, R"(max_over_time(node_hwmon_sixfab_working_mode{device="ups-hat",%s="%s"}))",
      "Failed querying metrics to get Sixfab UPS HAT working mode", DeviceScope(device_id));
}

}  // namespace vornal::restendpoint
