/*
 * Reads agent metrics with PromQL range queries and reduces each answer to a number, a per-device
 * map or a set of sensor values. A reading hands its template and scope to queryMatrix, which
 * returns an error, a matrix, or nullopt for an answer of another kind. The reading turns nullopt
 * into zeros or an empty result and otherwise runs a free read-out function or firstSeriesValue
 * over the matrix. Counts then pass through WholeSigned or WholeUnsigned, because samples are
 * doubles. StartOnlineSizeReadings and PutOnlineSizes form a pair: the slots the first one
 * arranges to fill must be complete before the second one reads them.
 */
#include "cmd/api/restendpoint/metric_readings.h"

#include <cmath>
#include <utility>
#include <variant>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "cmd/api/restendpoint/parallel_load.h"
#include "cmd/api/storage/dao/metrics_dao.h"
#include "pkg/json/writer.h"

namespace vornal::restendpoint {
namespace {

constexpr char kDeviceIDLabel[] = "vornal_deviceId";
constexpr char kWindowStart[] = "-30s";

// The sample as text for an error, also when it is not finite.
std::string SampleText(double value) {
  absl::StatusOr<std::string> text = json::FormatNumber(value);
  if (text.ok()) return *text;
  // NaN has to be tested before the sign: NaN > 0 is false, so it would otherwise be reported as
  // "-Inf".
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "+Inf" : "-Inf";
}

// The type text completes the sentence, as in "Failed parsing reading value NaN as an unsigned
// 64-bit integer".
absl::Status NotWhole(double value, std::string_view type) {
  return absl::InvalidArgumentError(
      absl::StrCat("Failed parsing reading value ", SampleText(value), " as ", std::string(type)));
}

// Series without the label all map to the empty string, so in a device map they share one entry
// and the last of them wins.
std::string DeviceOf(const dao::SampleStream& series) {
  const auto it = series.metric.find(kDeviceIDLabel);
  return it == series.metric.end() ? std::string() : it->second;
}

}  // namespace

// Fills the slots by plain scanning, not by printf formatting, so other percent signs pass through
// unchanged. For example, sum(x{%s="%s"}) becomes sum(x{job="vornal-agent"}). A third "%s" would
// stay as it is.
std::string AgentSeriesQuery(std::string_view query_template) {
  std::string out;
  // The two fillings have 15 characters and replace 4, so the text grows by at most 11 and the 16
  // spare bytes avoid a reallocation.
  out.reserve(query_template.size() + 16);
  int filled = 0;
  for (size_t i = 0; i < query_template.size(); ++i) {
    // The length test comes before the look at the next character, so a "%" at the very end is
    // copied and nothing is read past the view.
    if (filled < 2 && query_template[i] == '%' && i + 1 < query_template.size() &&
        query_template[i + 1] == 's') {
      out += filled == 0 ? "job" : "vornal-agent";
      ++filled;
      // Skips the "s"; the loop's own increment skips the "%".
      ++i;
      continue;
    }
    out.push_back(query_template[i]);
  }
  return out;
}

// Converts only values that survive exactly: -4.0 gives -4, while 2.5 differs from its truncation
// 2 and is refused. The range must be tested before the cast, since casting an out-of-range double
// to an integer is undefined behaviour.
absl::StatusOr<int64_t> WholeSigned(double value) {
  // Both bounds are exact doubles: -2^63 fits, 2^63 does not.
  if (!std::isfinite(value) || value != std::trunc(value) || value < -9223372036854775808.0 ||
      value >= 9223372036854775808.0) {
    return NotWhole(value, "a signed 64-bit integer");
  }
  return static_cast<int64_t>(value);
}

// The upper bound is 2^64 itself and is excluded, because the largest uint64_t, 2^64 - 1, has no
// exact double. Negative zero is not below 0 and converts to 0.
absl::StatusOr<uint64_t> WholeUnsigned(double value) {
  if (!std::isfinite(value) || value != std::trunc(value) || value < 0 ||
      value >= 18446744073709551616.0) {
    return NotWhole(value, "an unsigned 64-bit integer");
  }
  return static_cast<uint64_t>(value);
}

// Takes the map from the maximum read-out and drops the overall figure.
DeviceValues DeviceMap(const dao::Matrix& matrix) { return DeviceMapWithMaximum(matrix).by_device; }

// Each sample overwrites its device's entry, so the map holds the last value while the overall
// figure spans all samples. One device with 40, 55 and 50 gives 50 in the map and 55 overall.
DeviceValuesWithOverall DeviceMapWithMaximum(const dao::Matrix& matrix) {
  DeviceValuesWithOverall out;
  if (matrix.empty()) return out;
  // From here on the map exists even if no series has samples, which keeps "series without
  // samples" (an empty map) apart from "no series" (nullopt).
  out.by_device.emplace();
  for (const dao::SampleStream& series : matrix) {
    const std::string device = DeviceOf(series);
    for (const dao::SamplePair& sample : series.values) {
      (*out.by_device)[device] = sample.value;
      // Starts at 0 and never takes a NaN: all-negative temperatures give 0.
      if (out.overall < sample.value) out.overall = sample.value;
    }
  }
  return out;
}

DeviceValuesWithOverall DeviceMapWithMinimum(const dao::Matrix& matrix) {
  DeviceValuesWithOverall out;
  if (matrix.empty()) return out;
  out.by_device.emplace();
  // Lets the first sample seed the minimum. Compared with the initial 0 instead, samples of 41 and
  // 38 would give 0, not 38.
  bool any = false;
  for (const dao::SampleStream& series : matrix) {
    const std::string device = DeviceOf(series);
    for (const dao::SamplePair& sample : series.values) {
      (*out.by_device)[device] = sample.value;
      if (!any || sample.value < out.overall) out.overall = sample.value;
      any = true;
    }
  }
  return out;
}

// The mean weighs samples, not devices: one device with 10 and 20 and another with 60 give 90 / 3
// = 30. The map keeps the last sample of each device, here 20 and 60.
DeviceValuesWithOverall DeviceMapWithMean(const dao::Matrix& matrix) {
  DeviceValuesWithOverall out;
  if (matrix.empty()) return out;
  out.by_device.emplace();
  double sum = 0;
  size_t count = 0;
  for (const dao::SampleStream& series : matrix) {
    const std::string device = DeviceOf(series);
    for (const dao::SamplePair& sample : series.values) {
      (*out.by_device)[device] = sample.value;
      sum += sample.value;
      ++count;
    }
  }
  // Without samples the division would be 0 / 0, a NaN; the overall figure stays 0 instead.
  if (count > 0) out.overall = sum / static_cast<double>(count);
  return out;
}

// Passes over series without samples and takes the first sample it meets. firstSeriesValue is
// stricter and fails when the first series is empty.
double FirstValue(const dao::Matrix& matrix) {
  for (const dao::SampleStream& series : matrix) {
    if (!series.values.empty()) return series.values.front().value;
  }
  return 0;
}

// Sorts series into the three members by their "sensor" label. Series without that label or with
// another value are ignored, and the last sample written to a slot wins, also across several
// series of the same sensor.
SensorValues Sensors(const dao::Matrix& matrix) {
  SensorValues out;
  for (const dao::SampleStream& series : matrix) {
    const auto it = series.metric.find("sensor");
    if (it == series.metric.end()) continue;
    double* slot = nullptr;
    if (it->second == "battery") slot = &out.battery;
    if (it->second == "input") slot = &out.input;
    if (it->second == "system") slot = &out.system;
    if (slot == nullptr) continue;
    for (const dao::SamplePair& sample : series.values) *slot = sample.value;
  }
  return out;
}

MetricReadings::MetricReadings(dao::MetricsDAO& store, const log::Logger& logger)
    : store_(store), logger_(logger) {}

// Has three outcomes that callers must tell apart: a failed status, an ok status holding nullopt,
// and an ok status holding a matrix, which may itself be empty.
absl::StatusOr<std::optional<dao::Matrix>> MetricReadings::queryMatrix(
    const grpc::CallContext& ctx, std::string_view query_template,
    std::string_view store_failure_message, const ScopeLabel& scope) const {
  absl::StatusOr<dao::QueryValue> answer = store_.QueryRange(
      ctx, AgentSeriesQuery(query_template), kWindowStart, "", "", scope.name, scope.value);
  if (!answer.ok()) {
    logger_.Error(store_failure_message, {{"error", answer.status()}});
    return answer.status();
  }
  // The matrix is moved out of the local answer, which avoids copying all its series and samples.
  if (auto* matrix = std::get_if<dao::Matrix>(&*answer)) return std::move(*matrix);
  return std::nullopt;
}

// Looks at the first series alone, which suits the count queries, whose outer sum or count yields
// a single series.
absl::StatusOr<double> MetricReadings::firstSeriesValue(const dao::Matrix& matrix,
                                                        std::string_view no_samples_text) const {
  if (matrix.empty()) return 0.0;
  if (matrix.front().values.empty()) {
    const absl::Status failure = absl::UnknownError(std::string(no_samples_text));
    logger_.Error(no_samples_text, {{"error", failure}});
    return failure;
  }
  return matrix.front().values.front().value;
}

absl::StatusOr<double> MetricReadings::firstValueReading(const grpc::CallContext& ctx,
                                                         std::string_view query_template,
                                                         std::string_view store_failure_message,
                                                         const ScopeLabel& scope) const {
  absl::StatusOr<std::optional<dao::Matrix>> matrix =
      queryMatrix(ctx, query_template, store_failure_message, scope);
  if (!matrix.ok()) return matrix.status();
  if (!matrix->has_value()) return 0.0;
  // The first star opens the StatusOr and the second the optional, so both checks above are needed
  // before this line.
  return FirstValue(**matrix);
}

absl::StatusOr<SensorValues> MetricReadings::sensorReading(const grpc::CallContext& ctx,
                                                           std::string_view query_template,
                                                           std::string_view store_failure_message,
                                                           const ScopeLabel& scope) const {
  absl::StatusOr<std::optional<dao::Matrix>> matrix =
      queryMatrix(ctx, query_template, store_failure_message, scope);
  if (!matrix.ok()) return matrix.status();
  // No matrix gives zeros in all three members, which a caller cannot tell from sensors that
  // really reported 0.
  if (!matrix->has_value()) return SensorValues();
  return Sensors(**matrix);
}

namespace {

// A count reading: its query, messages and the whole-number conversion of its type.
template <typename T>
struct CountReading {
  // No member uses T; it marks the count's type at the constant. The macro below receives the type
  // and the converter separately, so all three have to be kept in step by hand.
  std::string_view query_template;
  std::string_view store_failure_message;
  std::string_view no_samples_text;
};

// The node exporter publishes one CPU series per core and mode. Fixing the mode to "user" leaves
// one series per core, so the count is the number of cores.
constexpr CountReading<int64_t> kConnectedCores{
    R"(count(node_cpu_seconds_total{mode="user",%s="%s"}))",
    "Failed querying metrics to count online cores",
    "Expected 1 online cores values in query result, got none"};
constexpr CountReading<uint64_t> kConnectedMemory{
    R"(sum(node_memory_MemTotal_bytes{%s="%s"}))", "Failed querying metrics to count online memory",
    "Expected 1 online memory values in query result, got none"};
constexpr CountReading<uint64_t> kConnectedFilesystem{
    R"(sum(node_filesystem_size_bytes{%s="%s"}))",
    "Failed querying metrics to count total online filesystem size",
    "Expected 1 online filesystem size values in query result, got none"};
// The inner count folds all series of an instance into one, and the outer count then counts
// instances, so an instance with several matching series counts once.
constexpr CountReading<uint64_t> kOnlineDevices{
    R"(count(count by (instance) (node_memory_MemTotal_bytes{%s="%s"})))",
    "Failed querying metrics to count online devices",
    "Expected 1 online device count value in query result, got none"};

// Shared by all temperature readings, so a log entry with this text does not tell which of them
// failed.
constexpr char kTempFailure[] = "Failed querying metrics to get temp";

}  // namespace

// Defines one count method: query, first value, then conversion to a whole number. An answer that
// is not a matrix or has no series gives 0, while a failed query, an empty first series or a value
// that is not whole returns an error.
#define VORNAL_COUNT_READING(Name, Type, Reading, Whole)                                           \
  absl::StatusOr<Type> MetricReadings::Name(const grpc::CallContext& ctx, const ScopeLabel& scope) \
      const {                                                                                      \
    absl::StatusOr<std::optional<dao::Matrix>> matrix =                                            \
        queryMatrix(ctx, Reading.query_template, Reading.store_failure_message, scope);            \
    if (!matrix.ok()) return matrix.status();                                                      \
    if (!matrix->has_value()) return Type{0};                                                      \
    absl::StatusOr<double> value = firstSeriesValue(**matrix, Reading.no_samples_text);            \
    if (!value.ok()) return value.status();                                                        \
    return Whole(*value);                                                                          \
  }
// The converter in the last argument must return the type in the second, since the method returns
// its result directly.
VORNAL_COUNT_READING(countConnectedCores, int64_t, kConnectedCores, WholeSigned)
VORNAL_COUNT_READING(countConnectedMemoryBytes, uint64_t, kConnectedMemory, WholeUnsigned)
VORNAL_COUNT_READING(countConnectedFilesystemBytes, uint64_t, kConnectedFilesystem, WholeUnsigned)
VORNAL_COUNT_READING(countOnlineDevices, uint64_t, kOnlineDevices, WholeUnsigned)
#undef VORNAL_COUNT_READING

absl::StatusOr<double> MetricReadings::getMaxTempC(const grpc::CallContext& ctx,
                                                   const ScopeLabel& scope) const {
  return firstValueReading(ctx, R"(max(node_hwmon_temp_celsius{%s="%s"}))", kTempFailure, scope);
}

// A caller gets nullopt both for an answer that is not a matrix and, through DeviceMap, for a
// matrix without series.
absl::StatusOr<DeviceValues> MetricReadings::getCurrentTempsC(const grpc::CallContext& ctx,
                                                              const ScopeLabel& scope) const {
  absl::StatusOr<std::optional<dao::Matrix>> matrix =
      queryMatrix(ctx, R"(node_hwmon_temp_celsius{%s="%s"})", kTempFailure, scope);
  if (!matrix.ok()) return matrix.status();
  if (!matrix->has_value()) return DeviceValues();
  return DeviceMap(**matrix);
}

// Rollup must be a string literal, because it is joined to the raw literal beside it at compile
// time. With "max_over_time" the filled query reads
// max_over_time(node_hwmon_temp_celsius{job="vornal-agent"}).
#define VORNAL_TEMPS_READING(Name, Rollup, ReadOut)                                             \
  absl::StatusOr<DeviceValuesWithOverall> MetricReadings::Name(const grpc::CallContext& ctx,    \
                                                               const ScopeLabel& scope) const { \
    absl::StatusOr<std::optional<dao::Matrix>> matrix =                                         \
        queryMatrix(ctx, Rollup R"((node_hwmon_temp_celsius{%s="%s"}))", kTempFailure, scope);  \
    if (!matrix.ok()) return matrix.status();                                                   \
    if (!matrix->has_value()) return DeviceValuesWithOverall();                                 \
    return ReadOut(**matrix);                                                                   \
  }
// Each rollup is paired with the read-out of the same kind: the store reduces the samples within
// each series, and the read-out then combines the results over all series. Mixing them would give,
// for instance, the smallest of the maxima.
VORNAL_TEMPS_READING(getMaxTempsC, "max_over_time", DeviceMapWithMaximum)
VORNAL_TEMPS_READING(getMinTempsC, "min_over_time", DeviceMapWithMinimum)
VORNAL_TEMPS_READING(getMeanTempsC, "avg_over_time", DeviceMapWithMean)
#undef VORNAL_TEMPS_READING

void StartOnlineSizeReadings(ParallelLoad& load, const MetricReadings& read,
                             const grpc::CallContext& ctx, const ScopeLabel& scope,
                             OnlineSizes& sizes) {
  // The callbacks capture by reference, so read, ctx, scope and sizes must all stay alive until
  // the load has finished with them. Each callback is given a different member of sizes to fill,
  // so they do not write to the same slot.
  load.Start("Failed counting online cores",
             FillSlot(sizes.cores, [&] { return read.countConnectedCores(ctx, scope); }));
  load.Start("Failed counting online memory",
             FillSlot(sizes.memory, [&] { return read.countConnectedMemoryBytes(ctx, scope); }));
  load.Start("Failed counting online filesystem size", FillSlot(sizes.filesystem, [&] {
               return read.countConnectedFilesystemBytes(ctx, scope);
             }));
}

// Existing entries under these keys are overwritten and other keys are kept. A null JSON value
// becomes an object on the first assignment.
void PutOnlineSizes(nlohmann::json& object, const OnlineSizes& sizes) {
  object["onlineCoresCount"] = sizes.cores;
  object["onlineMemoryBytes"] = sizes.memory;
  object["onlineFilesystemBytes"] = sizes.filesystem;
}

}  // namespace vornal::restendpoint
