#ifndef VORNAL_PKG_PROMETHEUS_HELP_TEXT_H_
#define VORNAL_PKG_PROMETHEUS_HELP_TEXT_H_

#include <optional>
#include <string_view>

namespace vornal::prometheus {

// Number of families with a standard help text (node and process metrics).
inline constexpr int kHelpTextCount = 255;

// The standard help text of a metric family, or nothing when the family has none. Agents'
// own help texts are replaced by these wherever a family has one. The table is constant
// data, so lookups need no synchronisation.
std::optional<std::string_view> MetricFamilyHelpText(std::string_view family_name);

}  // namespace vornal::prometheus

#endif  // VORNAL_PKG_PROMETHEUS_HELP_TEXT_H_
