#ifndef VORNAL_CMD_API_STORAGE_MODEL_RECORD_BSON_H_
#define VORNAL_CMD_API_STORAGE_MODEL_RECORD_BSON_H_

// The MongoDB form of records: one document whose members follow the field table under
// their MongoDB names.
//
// Writing: members marked omitempty are left out when empty; an absent list, map or
// optional value is stored as null. Texts are strings, flags booleans; 8-bit unsigned and
// signed 32-bit numbers are 32-bit integers, unsigned 32- and 64-bit numbers 64-bit
// integers (an unsigned value above the signed 64-bit range is an error); floats are
// doubles; times are date-times of millisecond precision; byte strings are binaries; maps
// and records are embedded documents, lists arrays. Free-form integers are 32-bit integers
// when they fit, 64-bit ones otherwise.
//
// Reading: members are matched by MongoDB name (exactly, or by their lower-case form);
// unknown members are ignored; null gives the empty value (an absent optional value, list
// or map); numbers convert between the integer and double kinds when the value is kept
// exactly; anything else of the wrong type is an error that ends the reading.

#include <bson/bson.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/model/field.h"
#include "nlohmann/json.hpp"

namespace vornal::model {
namespace bson_internal {

absl::Status TooLarge(const FieldPath& path);
absl::Status AppendFreeFormValue(bson_t* document, std::string_view key,
                                 const nlohmann::json& value, const FieldPath& path);
absl::Status AppendUint64(bson_t* document, std::string_view key, uint64_t value,
                          const FieldPath& path);

bool IsNull(const bson_iter_t* iter);
absl::Status TypeError(const bson_iter_t* iter, const FieldPath& path, std::string_view type);
absl::Status ReadString(const bson_iter_t* iter, std::string& out, const FieldPath& path);
absl::Status ReadBool(const bson_iter_t* iter, bool& out, const FieldPath& path);
absl::Status ReadInteger(const bson_iter_t* iter, int64_t min, uint64_t max, uint64_t& bits,
                         const FieldPath& path, std::string_view type);
absl::Status ReadDouble(const bson_iter_t* iter, bool float32, double& out, const FieldPath& path);
absl::Status ReadTime(const bson_iter_t* iter, Time& out, const FieldPath& path);
absl::Status ReadBytes(const bson_iter_t* iter, Bytes& out, const FieldPath& path);
absl::Status ReadFreeFormValue(const bson_iter_t* iter, nlohmann::json& out, const FieldPath& path);

// Array keys "0", "1", ...
class IndexKey {
 public:
  explicit IndexKey(uint32_t index) { length_ = bson_uint32_to_string(index, &key_, buf_, 16); }
  std::string_view view() const { return std::string_view(key_, length_); }

 private:
  char buf_[16];
  const char* key_ = nullptr;
  size_t length_ = 0;
};

template <Record R>
inline constexpr auto kBsonNames = [] {
  std::array<std::string_view, FieldTable<R>::kSize> names{};
  size_t i = 0;
  ForEachField<R>([&names, &i](const auto& field) { names[i++] = field.bson.name; });
  return names;
}();

// The index of the field stored under `key`, or kSize. `hint` is tried first: documents
// come back in the order they were written.
template <Record R>
size_t FindField(std::string_view key, size_t hint) {
  constexpr auto& names = kBsonNames<R>;
  if (hint < names.size() && !names[hint].empty() && names[hint] == key) return hint;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && names[i] == key) return i;
  }
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == key) return names.size();
  for (size_t i = 0; i < names.size(); ++i) {
    if (!names[i].empty() && names[i] == lower) return i;
  }
  return names.size();
}

}  // namespace bson_internal

template <typename T>
absl::Status AppendBsonValue(bson_t* document, std::string_view key, const T& value,
                             const FieldPath& path);

// Appends the members of `record` to `document`.
template <Record R>
absl::Status AppendBsonFields(bson_t* document, const R& record, const FieldPath& path) {
  absl::Status status;
  ForEachField<R>([document, &record, &path, &status](const auto& field) {
    if (!status.ok() || !field.bson.present()) return;
    const auto& value = record.*field.member;
    if (field.bson.omit_empty && IsEmpty(value)) return;
    status = AppendBsonValue(document, field.bson.name, value, FieldPath{&path, field.bson.name});
  });
  return status;
}

template <typename T>
absl::Status AppendBsonValue(bson_t* document, std::string_view key, const T& value,
                             const FieldPath& path) {
  const char* k = key.data();
  const int n = static_cast<int>(key.size());
  bool ok = true;
  if constexpr (std::is_same_v<T, std::string>) {
    ok = bson_append_utf8(document, k, n, value.data(), static_cast<int>(value.size()));
  } else if constexpr (std::is_same_v<T, bool>) {
    ok = bson_append_bool(document, k, n, value);
  } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::int32_t>) {
    ok = bson_append_int32(document, k, n, value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    ok = bson_append_int64(document, k, n, value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return bson_internal::AppendUint64(document, key, value, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    ok = bson_append_double(document, k, n, static_cast<double>(value));
  } else if constexpr (std::is_same_v<T, Time>) {
    ok = bson_append_date_time(document, k, n, value.UnixMillis());
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return bson_internal::AppendFreeFormValue(document, key, value, path);
  } else if constexpr (kIsBytes<T>) {
    ok = value.IsAbsent() ? bson_append_null(document, k, n)
                          : bson_append_binary(document, k, n, BSON_SUBTYPE_BINARY, value.data(),
                                               static_cast<uint32_t>(value.size()));
  } else if constexpr (kIsOptional<T>) {
    if (value.has_value()) return AppendBsonValue(document, key, *value, path);
    ok = bson_append_null(document, k, n);
  } else if constexpr (kIsList<T>) {
    if (value.IsAbsent()) {
      ok = bson_append_null(document, k, n);
    } else {
      bson_t array;
      if (!bson_append_array_begin(document, k, n, &array)) return bson_internal::TooLarge(path);
      for (size_t i = 0; i < value.size(); ++i) {
        const bson_internal::IndexKey index(static_cast<uint32_t>(i));
        absl::Status status =
            AppendBsonValue(&array, index.view(), value[i], FieldPath{&path, {}, i, true});
        if (!status.ok()) {
          bson_append_array_end(document, &array);
          return status;
        }
      }
      ok = bson_append_array_end(document, &array);
    }
  } else if constexpr (kIsMap<T> || Record<T>) {
    if constexpr (kIsMap<T>) {
      if (value.IsAbsent()) {
        if (!bson_append_null(document, k, n)) return bson_internal::TooLarge(path);
        return absl::OkStatus();
      }
    }
    bson_t child;
    if (!bson_append_document_begin(document, k, n, &child)) return bson_internal::TooLarge(path);
    absl::Status status;
    if constexpr (kIsMap<T>) {
      for (const auto& [entry_key, element] : value) {
        status = AppendBsonValue(&child, entry_key, element, FieldPath{&path, entry_key});
        if (!status.ok()) break;
      }
    } else {
      status = AppendBsonFields(&child, value, path);
    }
    ok = bson_append_document_end(document, &child);
    if (!status.ok()) return status;
  } else {
    static_assert(kUnsupportedType<T>, "no MongoDB form for this field type");
  }
  return ok ? absl::OkStatus() : bson_internal::TooLarge(path);
}

// Appends the record's members to `document` (which may already hold others).
template <Record R>
absl::Status AppendBson(bson_t* document, const R& record) {
  return AppendBsonFields(document, record, FieldPath{});
}

// The record's document.
template <Record R>
absl::StatusOr<mongo::Document> ToBson(const R& record) {
  mongo::Document document;
  absl::Status status = AppendBson(document.mutable_get(), record);
  if (!status.ok()) return status;
  return document;
}

template <typename T>
absl::Status ReadBsonValue(const bson_iter_t* iter, T& out, const FieldPath& path);

// Fills `record` from the members of the document that `document` (positioned before its
// first member) walks.
template <Record R>
absl::Status ReadBsonFields(bson_iter_t* document, R& record, const FieldPath& path) {
  size_t hint = 0;
  while (bson_iter_next(document)) {
    const std::string_view key(bson_iter_key(document), bson_iter_key_len(document));
    const size_t index = bson_internal::FindField<R>(key, hint);
    if (index >= FieldTable<R>::kSize) continue;
    hint = index + 1;
    absl::Status status;
    VisitField<R>(index, [document, &record, &path, &status](const auto& field) {
      status = ReadBsonValue(document, record.*field.member, FieldPath{&path, field.bson.name});
    });
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

template <typename T>
absl::Status ReadBsonValue(const bson_iter_t* iter, T& out, const FieldPath& path) {
  if constexpr (std::is_same_v<T, std::string>) {
    return bson_internal::ReadString(iter, out, path);
  } else if constexpr (std::is_same_v<T, bool>) {
    return bson_internal::ReadBool(iter, out, path);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t bits = 0;
    absl::Status status =
        bson_internal::ReadInteger(iter, std::numeric_limits<T>::min(),
                                   std::numeric_limits<T>::max(), bits, path, FieldTypeName<T>());
    if (status.ok()) out = static_cast<T>(bits);
    return status;
  } else if constexpr (std::is_floating_point_v<T>) {
    double number = 0;
    absl::Status status = bson_internal::ReadDouble(iter, std::is_same_v<T, float>, number, path);
    if (status.ok()) out = static_cast<T>(number);
    return status;
  } else if constexpr (std::is_same_v<T, Time>) {
    return bson_internal::ReadTime(iter, out, path);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return bson_internal::ReadFreeFormValue(iter, out, path);
  } else if constexpr (kIsBytes<T>) {
    return bson_internal::ReadBytes(iter, out, path);
  } else if constexpr (kIsOptional<T>) {
    if (bson_internal::IsNull(iter)) {
      out.reset();
      return absl::OkStatus();
    }
    if (!out.has_value()) out.emplace();
    return ReadBsonValue(iter, *out, path);
  } else if constexpr (kIsList<T>) {
    if (bson_internal::IsNull(iter)) {
      out.SetAbsent();
      return absl::OkStatus();
    }
    bson_iter_t elements;
    if (!BSON_ITER_HOLDS_ARRAY(iter) || !bson_iter_recurse(iter, &elements)) {
      return bson_internal::TypeError(iter, path, "list");
    }
    out.clear();
    out.SetPresent();
    for (size_t i = 0; bson_iter_next(&elements); ++i) {
      absl::Status status =
          ReadBsonValue(&elements, out.emplace_back(), FieldPath{&path, {}, i, true});
      if (!status.ok()) return status;
    }
    return absl::OkStatus();
  } else if constexpr (kIsMap<T> || Record<T>) {
    if (bson_internal::IsNull(iter)) {
      if constexpr (kIsMap<T>) out.SetAbsent();
      return absl::OkStatus();
    }
    bson_iter_t members;
    if (!BSON_ITER_HOLDS_DOCUMENT(iter) || !bson_iter_recurse(iter, &members)) {
      return bson_internal::TypeError(iter, path, kIsMap<T> ? "map" : "object");
    }
    if constexpr (kIsMap<T>) {
      out.clear();
      out.SetPresent();
      while (bson_iter_next(&members)) {
        std::string key(bson_iter_key(&members), bson_iter_key_len(&members));
        absl::Status status = ReadBsonValue(&members, out[key], FieldPath{&path, key});
        if (!status.ok()) return status;
      }
      return absl::OkStatus();
    } else {
      return ReadBsonFields(&members, out, path);
    }
  } else {
    static_assert(kUnsupportedType<T>, "no MongoDB form for this field type");
  }
}

// Fills `record` from a stored document; fields the document lacks keep their values.
template <Record R>
absl::Status ReadBson(const bson_t* document, R& record) {
  bson_iter_t iter;
  if (!bson_iter_init(&iter, document)) {
    return absl::InvalidArgumentError("bson: the document is not valid BSON");
  }
  return ReadBsonFields(&iter, record, FieldPath{});
}

// As above, from the bytes of a document (a cursor's current document, a view).
template <Record R>
absl::Status ReadBson(const uint8_t* data, size_t length, R& record) {
  bson_iter_t iter;
  if (!bson_iter_init_from_data(&iter, data, length)) {
    return absl::InvalidArgumentError("bson: the document is not valid BSON");
  }
  return ReadBsonFields(&iter, record, FieldPath{});
}

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_RECORD_BSON_H_
