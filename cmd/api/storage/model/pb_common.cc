#include "cmd/api/storage/model/pb_common.h"

#include "pkg/json/reader.h"
#include "pkg/json/writer.h"

namespace vornal::model {

Time TimeOrZero(bool has, const google::protobuf::Timestamp& timestamp) {
  if (!has) return Time();
  return Time::FromUnix(timestamp.seconds(), timestamp.nanos());
}

std::optional<Time> TimeOrNil(bool has, const google::protobuf::Timestamp& timestamp) {
  if (!has) return std::nullopt;
  return Time::FromUnix(timestamp.seconds(), timestamp.nanos());
}

google::protobuf::Timestamp TimestampPB(const Time& time) {
  google::protobuf::Timestamp timestamp;
  timestamp.set_seconds(time.Unix());
  timestamp.set_nanos(time.Nanosecond());
  return timestamp;
}

std::optional<google::protobuf::Timestamp> TimestampPBOrNil(const std::optional<Time>& time) {
  if (!time.has_value()) return std::nullopt;
  return TimestampPB(*time);
}

List<std::string> ListFromPB(const google::protobuf::RepeatedPtrField<std::string>& values) {
  if (values.empty()) return List<std::string>();
  return List<std::string>(values.begin(), values.end());
}

TextMap MapFromPB(const google::protobuf::Map<std::string, std::string>& values) {
  TextMap map;
  for (const auto& [key, value] : values) map.emplace(key, value);
  return map;
}

void MapToPB(const TextMap& map, google::protobuf::Map<std::string, std::string>& out) {
  for (const auto& [key, value] : map) out[key] = value;
}

absl::StatusOr<std::string> FreeFormMapToJson(const FreeFormMap& map) {
  json::Writer writer;
  writer.BeginObject();
  for (const auto& [key, value] : map) {
    writer.Key(key);
    writer.Value(value);
  }
  writer.EndObject();
  if (!writer.status().ok()) return writer.status();
  return std::move(writer).Release();
}

absl::Status FreeFormMapFromJson(std::string_view text, FreeFormMap& map) {
  absl::StatusOr<nlohmann::json> value = json::Parse(text);
  if (!value.ok()) return value.status();
  if (value->is_null()) {
    map.SetAbsent();
    return absl::OkStatus();
  }
  if (!value->is_object()) {
    return absl::InvalidArgumentError(std::string("json: cannot unmarshal ") +
                                      json::KindName(*value) + " into a map");
  }
  json::ConvertNumbersToDoubles(*value);
  FreeFormMap decoded = FreeFormMap::Present();
  for (auto& [key, element] : value->get_ref<nlohmann::json::object_t&>()) {
    decoded.emplace(key, std::move(element));
  }
  map = std::move(decoded);
  return absl::OkStatus();
}

}  // namespace vornal::model
