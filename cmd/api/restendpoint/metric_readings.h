#ifndef VORNAL_CMD_API_RESTENDPOINT_METRIC_READINGS_H_
#define VORNAL_CMD_API_RESTENDPOINT_METRIC_READINGS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/query_value.h"
#include "nlohmann/json.hpp"
#include "pkg/log/logger.h"

namespace vornal::dao {
class MetricsDAO;
}  // namespace vornal::dao
namespace vornal::grpc {
class CallContext;
}  // namespace vornal::grpc

namespace vornal::restendpoint {

class MetricReadings;
class ParallelLoad;

// The label by which a reading is confined: the store answers only from series that carry
// `name` with `value` (the labels the agent gateway puts on every stored agent metric).
struct ScopeLabel {
  std::string name;
  std::string value;
};

// Device identifier (the series' vornal_deviceId) to a value; nullopt when the store found no
// series at all.
using DeviceValues = std::optional<std::map<std::string, double>>;

// A per-device map and one figure over all of its samples (maximum, minimum or mean); 0 when
// there were no samples.
struct DeviceValuesWithOverall {
  DeviceValues by_device;
  double overall = 0;
};

// The three sensors of a Sixfab UPS HAT reading; 0 for a sensor that reported nothing.
struct SensorValues {
  double battery = 0;
  double input = 0;
  double system = 0;
};

// The three size readings that every metrics object of devices carries.
struct OnlineSizes {
  int64_t cores = 0;
  uint64_t memory = 0;
  uint64_t filesystem = 0;
};

// Starts the three size readings of `scope` on `load`, each into its member of `sizes`, with
// the failure texts that every metrics object shares.
void StartOnlineSizeReadings(ParallelLoad& load, const MetricReadings& read,
                             const grpc::CallContext& ctx, const ScopeLabel& scope,
                             OnlineSizes& sizes);
// Puts "onlineCoresCount", "onlineMemoryBytes" and "onlineFilesystemBytes" into `object`.
void PutOnlineSizes(nlohmann::json& object, const OnlineSizes& sizes);

// The catalogue identifier of the Sixfab UPS HAT type, compared over all its characters.
inline constexpr char kSixfabUpsHatTypeID[] = "c22b9mqo5ld9h3po1jcg";

// The small PromQL readings that metric streams build their objects from. Each is one range
// query over agent series only ("job" = "vornal-agent"), from "-30s" with the store's default
// end and step, confined by the scope label. A store failure is logged here with the
// reading's own message and returned; an answer that is not a matrix counts as no data.
//
// The window is the store's: with no end or step given, VictoriaMetrics evaluates at one point
// 30 seconds ago and its rollups look back one default step (5 minutes) from there, so samples
// of roughly the last five and a half minutes count except those of the last 30 seconds.
//
// Thread-safety: stateless over a shared store; any number of readings at once.
class MetricReadings {
 public:
  // `store` and `logger` must outlive the readings.
  MetricReadings(dao::MetricsDAO& store, const log::Logger& logger);

  absl::StatusOr<int64_t> countConnectedCores(const grpc::CallContext& ctx,
                                              const ScopeLabel& scope) const;
  absl::StatusOr<uint64_t> countConnectedMemoryBytes(const grpc::CallContext& ctx,
                                                     const ScopeLabel& scope) const;
  absl::StatusOr<uint64_t> countConnectedFilesystemBytes(const grpc::CallContext& ctx,
                                                         const ScopeLabel& scope) const;
  absl::StatusOr<uint64_t> countOnlineDevices(const grpc::CallContext& ctx,
                                              const ScopeLabel& scope) const;
  absl::StatusOr<double> getMaxTempC(const grpc::CallContext& ctx, const ScopeLabel& scope) const;
  absl::StatusOr<DeviceValues> getCurrentTempsC(const grpc::CallContext& ctx,
                                                const ScopeLabel& scope) const;
  absl::StatusOr<DeviceValuesWithOverall> getMaxTempsC(const grpc::CallContext& ctx,
                                                       const ScopeLabel& scope) const;
  absl::StatusOr<DeviceValuesWithOverall> getMinTempsC(const grpc::CallContext& ctx,
                                                       const ScopeLabel& scope) const;
  absl::StatusOr<DeviceValuesWithOverall> getMeanTempsC(const grpc::CallContext& ctx,
                                                        const ScopeLabel& scope) const;

  // The Sixfab UPS HAT readings of one device (sixfab_ups_hat_readings.cc), each scoped by
  // vornal_deviceId.
  absl::StatusOr<double> getSixfabUpsHatBatteryHealth(const grpc::CallContext& ctx,
                                                      const std::string& device_id) const;
  absl::StatusOr<double> getSixfabUpsHatBatteryLevel(const grpc::CallContext& ctx,
                                                     const std::string& device_id) const;
  absl::StatusOr<SensorValues> getSixfabUpsHatCurrent(const grpc::CallContext& ctx,
                                                      const std::string& device_id) const;
  absl::StatusOr<double> getSixfabUpsHatFanSpeed(const grpc::CallContext& ctx,
                                                 const std::string& device_id) const;
  absl::StatusOr<SensorValues> getSixfabUpsHatPower(const grpc::CallContext& ctx,
                                                    const std::string& device_id) const;
  absl::StatusOr<SensorValues> getSixfabUpsHatTemperature(const grpc::CallContext& ctx,
                                                          const std::string& device_id) const;
  absl::StatusOr<SensorValues> getSixfabUpsHatVoltage(const grpc::CallContext& ctx,
                                                      const std::string& device_id) const;
  absl::StatusOr<double> getSixfabUpsHatWorkingMode(const grpc::CallContext& ctx,
                                                    const std::string& device_id) const;

 private:
  // The matrix of one reading's query (`query_template` with its two slots filled), nullopt
  // for an answer of another kind; a store failure is logged as `store_failure_message`.
  absl::StatusOr<std::optional<dao::Matrix>> queryMatrix(const grpc::CallContext& ctx,
                                                         std::string_view query_template,
                                                         std::string_view store_failure_message,
                                                         const ScopeLabel& scope) const;
  // The value of the first sample of the first series; 0 without series. A first series
  // without samples fails with `no_samples_text`, logged.
  absl::StatusOr<double> firstSeriesValue(const dao::Matrix& matrix,
                                          std::string_view no_samples_text) const;
  // The first-value read-out of a reading.
  absl::StatusOr<double> firstValueReading(const grpc::CallContext& ctx,
                                           std::string_view query_template,
                                           std::string_view store_failure_message,
                                           const ScopeLabel& scope) const;
  // The sensor read-out of a reading.
  absl::StatusOr<SensorValues> sensorReading(const grpc::CallContext& ctx,
                                             std::string_view query_template,
                                             std::string_view store_failure_message,
                                             const ScopeLabel& scope) const;

  dao::MetricsDAO& store_;
  const log::Logger& logger_;
};

// The template with its two "%s" slots filled with "job" and "vornal-agent", in that order.
std::string AgentSeriesQuery(std::string_view query_template);

// A reading's sample as a whole number of the count's type: 3 passes; a fraction, a value out
// of range (a negative one for the unsigned type) or a non-finite value is InvalidArgument.
absl::StatusOr<int64_t> WholeSigned(double value);
absl::StatusOr<uint64_t> WholeUnsigned(double value);

// The read-outs over a matrix (exposed for their tests).
DeviceValues DeviceMap(const dao::Matrix& matrix);
DeviceValuesWithOverall DeviceMapWithMaximum(const dao::Matrix& matrix);
DeviceValuesWithOverall DeviceMapWithMinimum(const dao::Matrix& matrix);
DeviceValuesWithOverall DeviceMapWithMean(const dao::Matrix& matrix);
double FirstValue(const dao::Matrix& matrix);
SensorValues Sensors(const dao::Matrix& matrix);

}  // namespace vornal::restendpoint

#endif  // VORNAL_CMD_API_RESTENDPOINT_METRIC_READINGS_H_
