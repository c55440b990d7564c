#ifndef VORNAL_CMD_API_STORAGE_REDIS_STORES_RECORD_HASH_H_
#define VORNAL_CMD_API_STORAGE_REDIS_STORES_RECORD_HASH_H_

// A storage record as the fields of one Redis hash, for the record cache.
//
// Hash fields are named after the record's MongoDB names (without ",omitempty"); the
// identifier ("_id", which is the last part of the key) and fields without a MongoDB name
// ("-") are never hash fields, so a record read from the cache carries what one read from
// MongoDB carries. Values by declared type:
//
//   type                         written when                  value
//   text                         not empty                     the text
//   bool                         true                          "1"
//   unsigned integer             always                        decimal
//   Time                         always (zero time too)        RFC 3339, fraction as needed
//   optional Time                set                           RFC 3339
//   optional text                set (empty too)               the text
//   optional float               set                           shortest float32 'g' form
//   other optional value         set, JSON not {} or null      its JSON
//   map                          JSON not {} or null           its JSON
//   list (bytes included)        JSON not [] or null           its JSON (bytes: base64 text)
//   record held by value         never
//   anything else                never
//
// Nested values are JSON with the JSON names of their fields (model/record_json.h). Reading
// back: a missing text is empty, a missing bool false, a missing unsigned number an error;
// missing times, optional values, maps and lists stay as they were; a list whose text is not
// JSON is read once more as a list of that one text (old entries held bare texts). A field
// of a type that has no hash form (signed integers, floats held directly, free JSON values)
// makes reading fail with "Unsupported kind: <kind>", whether the hash has it or not.
//
// The two operations keep the names they have throughout the system, which run against the
// usual sense: unmarshal() writes a record into hash fields, marshal() reads them back.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/model/record_json.h"
#include "pkg/json/writer.h"

namespace vornal::redis {

// Hash fields in the record's declaration order: field name, value.
using HashFields = std::vector<std::pair<std::string, std::string>>;

namespace hash_internal {

// Which JSON value a nested field is, for the encoder's log line.
enum class Nested { kMap, kStruct, kSlice };

// Logs "Failed marshalling nested map/struct/slice to JSON" at error level with `error`.
void LogNestedFailure(Nested nested, const absl::Status& error);

std::string FormatTime(const model::Time& time);
std::string FormatFloat32(float value);

absl::Status ParseBool(std::string_view field, std::string_view text, bool& out);
// Decimal digits only; above `max` is an error.
absl::Status ParseUnsigned(std::string_view field, std::string_view text, uint64_t max,
                           uint64_t& out);
absl::Status ParseTime(std::string_view field, std::string_view text, model::Time& out);
absl::Status ParseFloat32(std::string_view field, std::string_view text, float& out);
// The JSON value of `text`; the error names the field.
absl::Status ParseJson(std::string_view field, std::string_view text, nlohmann::json& out);
// A decoder's error, rewritten to name the field.
absl::Status FieldError(std::string_view field, const absl::Status& error);
absl::Status UnsupportedKind(std::string_view kind);

template <typename T>
inline constexpr bool kIsUnsigned =
    std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

// The kind name of a type without a hash form, as the error names it.
template <typename T>
constexpr std::string_view KindName() {
  if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_integral_v<T>) {
    return "int";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "interface";
  } else {
    return "unknown";
  }
}

// The JSON text of a nested value, or nullopt after logging when it cannot be encoded.
template <typename T>
std::optional<std::string> NestedJson(const T& value, Nested nested) {
  json::Writer writer;
  model::WriteJsonValue(writer, value);
  if (!writer.status().ok()) {
    LogNestedFailure(nested, writer.status());
    return std::nullopt;
  }
  return std::move(writer).Release();
}

// The hash value of one field, or nullopt when the field is left out.
template <typename T>
std::optional<std::string> EncodeValue(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (value.empty()) return std::nullopt;
    return value;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value) return std::nullopt;
    return "1";
  } else if constexpr (kIsUnsigned<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, model::Time>) {
    return FormatTime(value);
  } else if constexpr (model::kIsOptional<T>) {
    using V = typename T::value_type;
    if (!value.has_value()) return std::nullopt;
    if constexpr (std::is_same_v<V, model::Time>) {
      return FormatTime(*value);
    } else if constexpr (std::is_same_v<V, std::string>) {
      return *value;
    } else if constexpr (std::is_same_v<V, float>) {
      return FormatFloat32(*value);
    } else {
      std::optional<std::string> text = NestedJson(*value, Nested::kStruct);
      // A value that cannot be encoded is kept as an empty text, so the field is not lost.
      if (!text.has_value()) return std::string();
      if (*text == "{}" || *text == "null") return std::nullopt;
      return text;
    }
  } else if constexpr (model::kIsMap<T> || model::kIsList<T>) {
    std::optional<std::string> text =
        NestedJson(value, model::kIsMap<T> ? Nested::kMap : Nested::kSlice);
    if (!text.has_value()) return std::string();
    if (*text == "null" || *text == (model::kIsMap<T> ? "{}" : "[]")) return std::nullopt;
    return text;
  } else {
    // Records held by value and types without a hash form.
    return std::nullopt;
  }
}

// Reads the JSON text of a nested value into `out` (as record_json.h reads it).
template <typename T>
absl::Status DecodeJson(std::string_view field, std::string_view text, T& out) {
  nlohmann::json value;
  if (absl::Status status = ParseJson(field, text, value); !status.ok()) return status;
  model::json_internal::DecodeState state;
  model::ReadJsonValue(value, out, model::FieldPath{nullptr, field}, state);
  if (!state.status.ok()) return FieldError(field, state.status);
  return absl::OkStatus();
}

// Fills `out` from the hash value `text` (null when the hash has no such field).
template <typename T>
absl::Status DecodeValue(std::string_view field, const std::string* text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = text != nullptr ? *text : std::string();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text == nullptr) {
      out = false;
      return absl::OkStatus();
    }
    return ParseBool(field, *text, out);
  } else if constexpr (kIsUnsigned<T>) {
    uint64_t number = 0;
    const absl::Status status = ParseUnsigned(field, text != nullptr ? *text : std::string_view(),
                                              std::numeric_limits<T>::max(), number);
    if (!status.ok()) return status;
    out = static_cast<T>(number);
  } else if constexpr (std::is_same_v<T, model::Time>) {
    if (text != nullptr) return ParseTime(field, *text, out);
  } else if constexpr (model::kIsOptional<T>) {
    using V = typename T::value_type;
    if (text == nullptr) return absl::OkStatus();
    if constexpr (std::is_same_v<V, std::string>) {
      out = *text;
    } else if constexpr (std::is_same_v<V, model::Time>) {
      model::Time time;
      if (absl::Status status = ParseTime(field, *text, time); !status.ok()) return status;
      out = time;
    } else if constexpr (std::is_same_v<V, float>) {
      float number = 0;
      if (absl::Status status = ParseFloat32(field, *text, number); !status.ok()) return status;
      out = number;
    } else {
      out.reset();
      return DecodeJson(field, *text, out);
    }
  } else if constexpr (model::kIsMap<T>) {
    if (text != nullptr) return DecodeJson(field, *text, out);
  } else if constexpr (model::kIsList<T>) {
    if (text == nullptr) return absl::OkStatus();
    if (DecodeJson(field, *text, out).ok()) return absl::OkStatus();
    // Deliberately unescaped: the value is taken as one bare text, as it was once written.
    out.SetAbsent();
    return DecodeJson(field, "[\"" + *text + "\"]", out);
  } else if constexpr (model::Record<T>) {
    if (text != nullptr) return DecodeJson(field, *text, out);
  } else {
    return UnsupportedKind(KindName<T>());
  }
  return absl::OkStatus();
}

// Whether a field of the table is a hash field.
template <typename F>
constexpr bool IsHashField(const F& field) {
  return field.bson.present() && field.bson.name != "_id";
}

}  // namespace hash_internal

// The hash fields of `record` (see the file comment). Never fails: a nested value that
// cannot be turned into JSON is logged and written as an empty text.
template <model::Record R>
HashFields unmarshal(const R& record) {
  HashFields fields;
  model::ForEachField(record, [&fields](const auto& field, const auto& value) {
    if (!hash_internal::IsHashField(field)) return;
    std::optional<std::string> text = hash_internal::EncodeValue(value);
    if (text.has_value()) fields.emplace_back(std::string(field.bson.name), *std::move(text));
  });
  return fields;
}

// Fills `record` from hash fields as HGETALL answers them. REQUIRES: `record` is empty but
// for its identifier, which the caller has set. Fields are read in declaration order and the
// first error ends the reading: fields before it keep what was read, the rest stay as they
// were. Hash fields that no field names are ignored.
template <model::Record R>
absl::Status marshal(const std::map<std::string, std::string>& fields, R& record) {
  absl::Status status;
  model::ForEachField(record, [&fields, &status](const auto& field, auto& value) {
    if (!status.ok() || !hash_internal::IsHashField(field)) return;
    const auto it = fields.find(std::string(field.bson.name));
    status = hash_internal::DecodeValue(field.bson.name, it == fields.end() ? nullptr : &it->second,
                                        value);
  });
  return status;
}

}  // namespace vornal::redis

#endif  // VORNAL_CMD_API_STORAGE_REDIS_STORES_RECORD_HASH_H_
