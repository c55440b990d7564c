/*
 * Stores one metric family at a time in InfluxDB. Create chooses a single bucket for the whole
 * family, turns each metric into a point tagged with the metric's labels, and sends it before
 * building the next. A metric kind that yields no value is not filtered out: its point has no
 * field, the encoding in WritePoint fails, and the caller gets that error just as it gets a
 * refusal by the server. The batch write and the queries only trace their name and answer that
 * they are unsupported.
 */
#include "cmd/api/storage/influx/influx_metrics_dao.h"

#include <utility>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/influx/point.h"
#include "pkg/log/log.h"
#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::influx {
namespace {

// The bucket of a family: the first "vornal_deviceId" label of its first metric, or the
// empty name.
std::string BucketOf(const agent::v1::MetricFamily& family) {
  // Reads the first metric without a check, so the family must have one; Create returns early for
  // an empty family.
  for (const agent::v1::MetricLabelPair& label : family.metrics(0).labels()) {
    if (label.name() == "vornal_deviceId") return label.value();
  }
  return "";
}

Point PointOf(const agent::v1::MetricFamily& family, const agent::v1::Metric& metric) {
  // The time is passed on in milliseconds, the precision that WriteLines announces to the server.
  Point point(family.name(), metric.timestamp_ms());
  for (const agent::v1::MetricLabelPair& label : metric.labels()) {
    // A repeated label name keeps its last value: chip=a followed by chip=b gives the tag chip=b.
    point.SetTag(label.name(), label.value());
  }
  switch (metric.metric_case()) {
    case agent::v1::Metric::kCounter:
      point.SetValue(metric.counter().value());
      break;
    case agent::v1::Metric::kGauge:
      point.SetValue(metric.gauge().value());
      break;
    case agent::v1::Metric::kUntyped:
      point.SetValue(metric.untyped().value());
      break;
    case agent::v1::Metric::kSummary:
      // The point stays without a field, so the warning names the cause and the later encoding
      // error stops the write.
      log::Warn("Received a summary but don't support it yet");
      break;
    case agent::v1::Metric::kHistogram:
      log::Warn("Received a histogram but don't support it yet");
      break;
    // A metric without a value also yields a point without a field, but with no warning logged.
    case agent::v1::Metric::METRIC_NOT_SET:
      break;
  }
  return point;
}

}  // namespace

// Takes over the client, which must not be null: Create uses it without a check.
InfluxMetricsDAO::InfluxMetricsDAO(std::unique_ptr<InfluxClient> client, std::string org)
    : client_(std::move(client)), org_(std::move(org)) {}

absl::Status InfluxMetricsDAO::Create(const grpc::CallContext& /*ctx*/,
                                      const agent::v1::MetricFamily& family) {
  log::Trace("InfluxMetricsDAO:Create()");
  // Must come before BucketOf, which needs a first metric. An empty family counts as stored and
  // causes no request.
  if (family.metrics().empty()) return absl::OkStatus();
  // Chosen once, so a later metric labelled with another device still lands in the first one's
  // bucket.
  const std::string bucket = BucketOf(family);
  for (const agent::v1::Metric& metric : family.metrics()) {
    const absl::Status status = client_->WritePoint(org_, bucket, PointOf(family, metric));
    if (!status.ok()) {
      log::Error("Failed writing point", {{"error", status}});
      // Nothing is rolled back. Sending the same family again does not duplicate the points
      // already stored, since InfluxDB overwrites a point with the same measurement, tags and
      // time.
      return status;
    }
  }
  return absl::OkStatus();
}

absl::Status InfluxMetricsDAO::CreateMultiple(
    const grpc::CallContext& /*ctx*/, const std::vector<agent::v1::MetricFamily>& /*families*/) {
  log::Trace("InfluxMetricsDAO:CreateMultiple()");
  // Refuses even an empty batch; families have to go through Create one by one.
  return dao::ErrUnsupportedOperation();
}

absl::StatusOr<std::vector<std::string>> InfluxMetricsDAO::LabelNames(
    const grpc::CallContext& /*ctx*/, const std::vector<std::string>& /*matches*/,
    const std::string& /*start_time*/, const std::string& /*end_time*/) {
  log::Trace("InfluxMetricsDAO:LabelNames()");
  // The error status converts into the StatusOr result, here and in the query methods below.
  return dao::ErrUnsupportedOperation();
}

absl::StatusOr<std::vector<std::string>> InfluxMetricsDAO::LabelValues(
    const grpc::CallContext& /*ctx*/, const std::string& /*label*/,
    const std::vector<std::string>& /*matches*/, const std::string& /*start_time*/,
    const std::string& /*end_time*/) {
  log::Trace("InfluxMetricsDAO:LabelValues()");
  return dao::ErrUnsupportedOperation();
}

absl::StatusOr<dao::QueryValue> InfluxMetricsDAO::Query(const grpc::CallContext& /*ctx*/,
                                                        const std::string& /*query*/,
                                                        const std::string& /*time*/,
                                                        const std::string& /*label_name*/,
                                                        const std::string& /*label_value*/) {
  log::Trace("InfluxMetricsDAO:Query()");
  return dao::ErrUnsupportedOperation();
}

absl::StatusOr<dao::QueryValue> InfluxMetricsDAO::QueryRange(
    const grpc::CallContext& /*ctx*/, const std::string& /*query*/,
    const std::string& /*start_time*/, const std::string& /*end_time*/, const std::string& /*step*/,
    const std::string& /*label_name*/, const std::string& /*label_value*/) {
  log::Trace("InfluxMetricsDAO:QueryRange()");
  return dao::ErrUnsupportedOperation();
}

absl::StatusOr<std::vector<dao::LabelSet>> InfluxMetricsDAO::Series(
    const grpc::CallContext& /*ctx*/, const std::vector<std::string>& /*matches*/,
    const std::string& /*start_time*/, const std::string& /*end_time*/,
    const std::string& /*label_name*/, const std::string& /*label_value*/) {
  log::Trace("InfluxMetricsDAO:Series()");
  return dao::ErrUnsupportedOperation();
}

}  // namespace vornal::influx
