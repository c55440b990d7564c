/*
 * Encodes a Point as one line of InfluxDB line protocol. LineProtocol turns away points that
 * cannot be written before it builds any text, then appends the escaped measurement, the tags, and
 * last the field and the time.
 */
#include "cmd/api/storage/influx/point.h"

#include <cmath>
#include <string_view>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "pkg/util/format_float.h"

namespace vornal::influx {
namespace {

// Appends `text` with a backslash before each of `special` and before backslashes.
void AppendEscaped(std::string& out, std::string_view text, std::string_view special) {
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // Escaping the backslash as well keeps a name that ends in one from swallowing the separator
      // written after it.
      if (c == '\\' || special.find(c) != std::string_view::npos) out.push_back('\\');
      out.push_back(c);
    }
  }
}

}  // namespace

absl::StatusOr<std::string> Point::LineProtocol() const {
  if (measurement_.empty()) return absl::InvalidArgumentError("point without a measurement");
  if (!value_.has_value()) {
    return absl::InvalidArgumentError(
        absl::StrCat("point of measurement ", measurement_, " has no field"));
  }
  if (!std::isfinite(*value_)) {
    return absl::InvalidArgumentError(
        absl::StrCat("point of measurement ", measurement_, " has the value ",
                     util::FormatFloat(*value_, 'g'), ", which InfluxDB cannot store"));
  }
  std::string line;
  // An equals sign has a meaning only inside tags, so the measurement's set is shorter than the
  // one for keys and values.
  AppendEscaped(line, measurement_, ", ");
  for (const auto& [key, value] : tags_) {
    if (key.empty() || value.empty()) continue;
    line.push_back(',');
    AppendEscaped(line, key, ",= ");
    line.push_back('=');
    AppendEscaped(line, value, ",= ");
  }
  absl::StrAppend(&line, " value=", util::FormatFloat(*value_, 'g'), " ", time_ms_);
  return line;
}

}  // namespace vornal::influx
