#ifndef VORNAL_PKG_PROMETHEUS_METRIC_TEXT_H_
#define VORNAL_PKG_PROMETHEUS_METRIC_TEXT_H_

#include <string>

#include "absl/types/span.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "vornal/agent/v1/prometheus.pb.h"

namespace vornal::prometheus {

// Renders agent metric families as Prometheus text, the families in list order, into one
// buffer. Null entries are skipped. An empty list gives the empty text.
std::string MetricFamiliesToString(absl::Span<const agent::v1::MetricFamily* const> families);

// Appends one family: "# HELP name help", then, when it has metrics, "# TYPE name type" and
// one line per metric with its label set and value (counters and gauges; other types get
// an empty value and an error line per metric). Timestamps are not written.
//
// Names reach the text unescaped, so a family whose name is no valid metric name
// ([a-zA-Z_:][a-zA-Z0-9_:]*) is left out with an error line. Help texts are escaped
// (backslash, line feed).
void MetricFamilyToStringBuilder(std::string& buffer, const agent::v1::MetricFamily& family);

// Appends "{name="value",...}" ("{}" for no labels). Values are escaped (backslash, double
// quote, line feed); a label whose name is no valid label name ([a-zA-Z_][a-zA-Z0-9_]*) is
// left out with an error line.
void LabelsToStringBuilder(
    std::string& buffer,
    const google::protobuf::RepeatedPtrField<agent::v1::MetricLabelPair>& labels);

}  // namespace vornal::prometheus

#endif  // VORNAL_PKG_PROMETHEUS_METRIC_TEXT_H_
