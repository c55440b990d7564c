#ifndef VORNAL_CMD_API_STORAGE_MODEL_RECORD_JSON_H_
#define VORNAL_CMD_API_STORAGE_MODEL_RECORD_JSON_H_

// The JSON form of records (REST resource attributes and the configuration hash input).
//
// Writing: one object whose members follow the field table; members marked omitempty are
// left out when empty; otherwise an absent list, map or optional value is null and an
// empty list []. Maps are objects with their keys in ascending byte order. Fields without a
// JSON name are never written.
//
// Reading: members are matched to fields by JSON name, an exact match first, otherwise
// ignoring letter case; unknown members are ignored; null leaves a field as it was (an
// optional value, list or map becomes absent); a value of the wrong type is an error whose
// text names the member, and reading goes on with the other members (the first error is
// answered). Numbers read into free-form data become doubles.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/model/field.h"
#include "nlohmann/json.hpp"
#include "pkg/json/reader.h"
#include "pkg/json/writer.h"

namespace vornal::model {
namespace json_internal {

// The first decoding error; later ones are dropped.
struct DecodeState {
  absl::Status status;
  void Fail(absl::Status error) {
    if (status.ok()) status = std::move(error);
  }
};

// "json: cannot unmarshal <kind or number> into field <path> of type <type>".
absl::Status TypeError(const nlohmann::json& value, const FieldPath& path, std::string_view type);
void ReadTime(const nlohmann::json& value, Time& out, const FieldPath& path, DecodeState& state);
void ReadBytes(const nlohmann::json& value, Bytes& out, const FieldPath& path, DecodeState& state);
// Integers of every width go through 64 bits and are range-checked here.
bool ReadInteger(const nlohmann::json& value, int64_t min, uint64_t max, uint64_t& bits,
                 const FieldPath& path, std::string_view type, DecodeState& state);
bool ReadDouble(const nlohmann::json& value, double& out, const FieldPath& path,
                std::string_view type, DecodeState& state);

}  // namespace json_internal

template <typename T>
void WriteJsonValue(json::Writer& writer, const T& value);

template <Record R>
void WriteJson(json::Writer& writer, const R& record) {
  writer.BeginObject();
  ForEachField<R>([&writer, &record](const auto& field) {
    if (!field.json.present()) return;
    const auto& value = record.*field.member;
    if (field.json.omit_empty && IsEmpty(value)) return;
    writer.Key(field.json.name);
    WriteJsonValue(writer, value);
  });
  writer.EndObject();
}

template <typename T>
void WriteJsonValue(json::Writer& writer, const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    writer.String(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    writer.Bool(value);
  } else if constexpr (std::is_same_v<T, float>) {
    writer.Float32(value);
  } else if constexpr (std::is_same_v<T, double>) {
    writer.Float64(value);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    writer.Uint(value);
  } else if constexpr (std::is_integral_v<T>) {
    writer.Int(value);
  } else if constexpr (std::is_same_v<T, Time>) {
    writer.Time(value);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    writer.Value(value);
  } else if constexpr (kIsBytes<T>) {
    if (value.IsAbsent()) {
      writer.Null();
    } else {
      writer.Bytes(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
    }
  } else if constexpr (kIsOptional<T>) {
    if (value.has_value()) {
      WriteJsonValue(writer, *value);
    } else {
      writer.Null();
    }
  } else if constexpr (kIsList<T>) {
    if (value.IsAbsent()) {
      writer.Null();
      return;
    }
    writer.BeginArray();
    for (const auto& element : value) WriteJsonValue(writer, element);
    writer.EndArray();
  } else if constexpr (kIsMap<T>) {
    if (value.IsAbsent()) {
      writer.Null();
      return;
    }
    writer.BeginObject();
    for (const auto& [key, element] : value) {
      writer.Key(key);
      WriteJsonValue(writer, element);
    }
    writer.EndObject();
  } else if constexpr (Record<T>) {
    WriteJson(writer, value);
  } else {
    static_assert(kUnsupportedType<T>, "no JSON form for this field type");
  }
}

// The compact JSON text of a record, or the encoder's error (a float that is not a number
// or infinite, a time outside years 0 to 9999).
template <Record R>
absl::StatusOr<std::string> ToJson(const R& record) {
  json::Writer writer;
  WriteJson(writer, record);
  if (!writer.status().ok()) return writer.status();
  return std::move(writer).Release();
}

template <typename T>
void ReadJsonValue(const nlohmann::json& value, T& out, const FieldPath& path,
                   json_internal::DecodeState& state);

template <Record R>
void ReadJsonRecord(const nlohmann::json& value, R& record, const FieldPath& path,
                    json_internal::DecodeState& state) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    state.Fail(json_internal::TypeError(value, path, "object"));
    return;
  }
  const auto& members = value.get_ref<const nlohmann::json::object_t&>();
  std::array<bool, FieldTable<R>::kSize> matched{};
  size_t matched_count = 0;
  size_t index = 0;
  ForEachField<R>(
      [&members, &matched, &matched_count, &index, &record, &path, &state](const auto& field) {
        const size_t i = index++;
        if (!field.json.present()) return;
        const auto it = members.find(field.json.name);
        if (it == members.end()) return;
        matched[i] = true;
        ++matched_count;
        ReadJsonValue(it->second, record.*field.member, FieldPath{&path, field.json.name}, state);
      });
  if (matched_count == members.size()) return;
  // Some members did not match exactly: try the remaining fields regardless of case.
  index = 0;
  ForEachField<R>([&members, &matched, &index, &record, &path, &state](const auto& field) {
    const size_t i = index++;
    if (matched[i] || !field.json.present()) return;
    for (const auto& [name, member] : members) {
      if (json::EqualFoldName(name, field.json.name)) {
        ReadJsonValue(member, record.*field.member, FieldPath{&path, field.json.name}, state);
        return;
      }
    }
  });
}

template <typename T>
void ReadJsonValue(const nlohmann::json& value, T& out, const FieldPath& path,
                   json_internal::DecodeState& state) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) {
      out = value.get_ref<const std::string&>();
    } else if (!value.is_null()) {
      state.Fail(json_internal::TypeError(value, path, "string"));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_boolean()) {
      out = value.get<bool>();
    } else if (!value.is_null()) {
      state.Fail(json_internal::TypeError(value, path, "bool"));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    double number = 0;
    if (json_internal::ReadDouble(value, number, path, FieldTypeName<T>(), state)) {
      out = static_cast<T>(number);
    }
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t bits = 0;
    if (json_internal::ReadInteger(value, std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max(), bits, path, FieldTypeName<T>(),
                                   state)) {
      out = static_cast<T>(bits);
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    json_internal::ReadTime(value, out, path, state);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = value;
    json::ConvertNumbersToDoubles(out);
  } else if constexpr (kIsBytes<T>) {
    json_internal::ReadBytes(value, out, path, state);
  } else if constexpr (kIsOptional<T>) {
    if (value.is_null()) {
      out.reset();
      return;
    }
    if (!out.has_value()) out.emplace();
    ReadJsonValue(value, *out, path, state);
  } else if constexpr (kIsList<T>) {
    if (value.is_null()) {
      out.SetAbsent();
      return;
    }
    if (!value.is_array()) {
      state.Fail(json_internal::TypeError(value, path, "list"));
      return;
    }
    out.clear();
    out.SetPresent();
    out.resize(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
      ReadJsonValue(value[i], out[i], FieldPath{&path, {}, i, true}, state);
    }
  } else if constexpr (kIsMap<T>) {
    if (value.is_null()) {
      out.SetAbsent();
      return;
    }
    if (!value.is_object()) {
      state.Fail(json_internal::TypeError(value, path, "map"));
      return;
    }
    // Entries already in the map stay, as when decoding into an existing map.
    out.SetPresent();
    for (const auto& [key, element] : value.items()) {
      ReadJsonValue(element, out[key], FieldPath{&path, key}, state);
    }
  } else if constexpr (Record<T>) {
    ReadJsonRecord(value, out, path, state);
  } else {
    static_assert(kUnsupportedType<T>, "no JSON form for this field type");
  }
}

// Fills `record` from a JSON value; see the file comment.
template <Record R>
absl::Status ReadJson(const nlohmann::json& value, R& record) {
  json_internal::DecodeState state;
  ReadJsonRecord(value, record, FieldPath{}, state);
  return state.status;
}

// Fills `record` from JSON text that holds exactly one value.
template <Record R>
absl::Status FromJson(std::string_view text, R& record) {
  absl::StatusOr<nlohmann::json> value = json::Parse(text);
  if (!value.ok()) return value.status();
  return ReadJson(*value, record);
}

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_RECORD_JSON_H_
