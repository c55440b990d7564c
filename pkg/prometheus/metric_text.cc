/*
 * Writes metric families in the Prometheus text format by appending to one string that the caller
 * owns. The list function calls the family function for each non-null entry, which in turn calls
 * the label function for each metric. Names are checked, since they go out unescaped, while help
 * texts and label values are escaped. Bad input never fails the call: the offending part is left
 * out or left empty and an error is logged.
 */
#include "pkg/prometheus/metric_text.h"

#include <string_view>

#include "pkg/log/log.h"
#include "pkg/util/format_float.h"

namespace vornal::prometheus {
namespace {

using agent::v1::Metric;
using agent::v1::MetricFamily;
using agent::v1::MetricType;

// Only a starting capacity; longer output makes the string grow.
constexpr size_t kInitialBufferSize = 8000;

// Metric names may contain a colon, label names may not.
bool IsNameStart(char c, bool colon_allowed) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         (colon_allowed && c == ':');
}

// Digits are accepted from the second character on, so "x1" passes and "1x" does not.
bool IsValidName(std::string_view name, bool colon_allowed) {
  if (name.empty() || !IsNameStart(name[0], colon_allowed)) return false;
  for (char c : name.substr(1)) {
    if (!IsNameStart(c, colon_allowed) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Quotes are escaped only in label values, which stand between quotes; a help text runs to the end
// of its line and keeps them.
void AppendEscaped(std::string& buffer, std::string_view text, bool escape_quote) {
  for (char c : text) {
    if (c == '\\') {
      buffer += "\\\\";
    } else if (c == '\n') {
      buffer += "\\n";
    } else if (c == '"' && escape_quote) {
      buffer += "\\\"";
    } else {
      buffer.push_back(c);
    }
  }
}

void AppendTypeName(std::string& buffer, MetricType type) {
  switch (type) {
    case agent::v1::COUNTER:
      buffer += "counter";
      return;
    case agent::v1::GAUGE:
      buffer += "gauge";
      return;
    case agent::v1::SUMMARY:
      buffer += "summary";
      return;
    case agent::v1::UNTYPED:
      buffer += "untyped";
      return;
    case agent::v1::HISTOGRAM:
      buffer += "histogram";
      return;
    // A number without a case here is printed as it is, so type 9 gives "# TYPE u 9".
    default:
      buffer += std::to_string(static_cast<int>(type));
  }
}

// The value text of one metric; a metric whose value record is of another kind than its
// family's type reads as 0.
std::string ValueText(const MetricFamily& family, const Metric& metric) {
  switch (family.field_type()) {
    case agent::v1::COUNTER:
      return util::FormatFloat(metric.counter().value(), 'g');
    case agent::v1::GAUGE:
      return util::FormatFloat(metric.gauge().value(), 'g');
    default:
      log::Errorf("No value writer for metric family field type %s",
                  agent::v1::MetricType_descriptor()->full_name());
      return std::string();
  }
}

}  // namespace

std::string MetricFamiliesToString(absl::Span<const MetricFamily* const> families) {
  std::string buffer;
  buffer.reserve(kInitialBufferSize);
  for (const MetricFamily* family : families) {
    if (family != nullptr) MetricFamilyToStringBuilder(buffer, *family);
  }
  return buffer;
}

void MetricFamilyToStringBuilder(std::string& buffer, const MetricFamily& family) {
  const std::string& name = family.name();
  // Checked before the first append, so a dropped family leaves the buffer untouched.
  if (!IsValidName(name, true)) {
    log::Error("Dropped a metric family with an invalid name", {{"family", name}});
    return;
  }
  buffer += "# HELP ";
  buffer += name;
  buffer.push_back(' ');
  AppendEscaped(buffer, family.help(), false);
  buffer.push_back('\n');
  bool first = true;
  for (const Metric& metric : family.metrics()) {
    // Written with the first metric, so a family without metrics ends after its HELP line.
    if (first) {
      buffer += "# TYPE ";
      buffer += name;
      buffer.push_back(' ');
      AppendTypeName(buffer, family.field_type());
      buffer.push_back('\n');
      first = false;
    }
    // May be empty for types without a writer; the line then ends in the blank after the labels.
    const std::string value = ValueText(family, metric);
    buffer += name;
    LabelsToStringBuilder(buffer, metric.labels());
    buffer.push_back(' ');
    buffer += value;
    buffer.push_back('\n');
  }
}

void LabelsToStringBuilder(
    std::string& buffer,
    const google::protobuf::RepeatedPtrField<agent::v1::MetricLabelPair>& labels) {
  buffer.push_back('{');
  bool first = true;
  for (const agent::v1::MetricLabelPair& label : labels) {
    if (!IsValidName(label.name(), false)) {
      log::Error("Dropped a metric label with an invalid name", {{"label", label.name()}});
      // `first` stays as it was, so a dropped leading label leaves no stray comma: labels "1x" and
      // "ok" give {ok="y"}.
      continue;
    }
    if (!first) buffer.push_back(',');
    first = false;
    buffer += label.name();
    buffer += "=\"";
    AppendEscaped(buffer, label.value(), true);
    buffer.push_back('"');
  }
  buffer.push_back('}');
}

}  // namespace vornal::prometheus
