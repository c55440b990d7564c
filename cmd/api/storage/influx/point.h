#ifndef VORNAL_CMD_API_STORAGE_INFLUX_POINT_H_
#define VORNAL_CMD_API_STORAGE_INFLUX_POINT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace vornal::influx {

// One point of InfluxDB's line protocol: a measurement, tags, the float field "value" and a
// time in milliseconds since the Unix epoch.
//
//   Point point("node_load1", 1500);
//   point.SetTag("vornal_deviceId", "dev1");
//   point.SetValue(0.25);
//   point.LineProtocol()  // "node_load1,vornal_deviceId=dev1 value=0.25 1500"
//
// A plain value; not synchronised.
class Point {
 public:
  Point(std::string measurement, std::int64_t time_ms)
      : measurement_(std::move(measurement)), time_ms_(time_ms) {}

  // A tag set again replaces the earlier value.
  void SetTag(const std::string& key, const std::string& value) { tags_[key] = value; }
  void SetValue(double value) { value_ = value; }

  const std::string& measurement() const { return measurement_; }
  const std::map<std::string, std::string>& tags() const { return tags_; }
  const std::optional<double>& value() const { return value_; }
  std::int64_t time_ms() const { return time_ms_; }

  // The point as one line (no line feed) for a write with millisecond precision: tags in
  // key order, special characters escaped. A tag with an empty key or value is left out,
  // as line protocol cannot carry it; line breaks in names and tags are written as the
  // two characters "\n" ("\r"), so a text can never start a line of its own.
  // InvalidArgument for a point that line protocol cannot carry: no measurement, no field
  // value, or a value that is not finite.
  absl::StatusOr<std::string> LineProtocol() const;

 private:
  std::string measurement_;
  std::map<std::string, std::string> tags_;
  std::optional<double> value_;
  std::int64_t time_ms_;
};

}  // namespace vornal::influx

#endif  // VORNAL_CMD_API_STORAGE_INFLUX_POINT_H_
