#ifndef VORNAL_CMD_API_STORAGE_MODEL_FIELD_H_
#define VORNAL_CMD_API_STORAGE_MODEL_FIELD_H_

// The field tables that drive every encoding of a storage record.
//
// A record is a plain struct that lists its fields once, in declaration order, in a static
// Fields() function. Each entry names the member and its encodings, with the tag syntax of
// the record tables: the JSON name, the MongoDB name ("-" for none; ",omitempty" appended
// when an empty value is left out) and, on fields that refer to other records, the
// relation tag ("belongsTo=chassis", "hasMany=tag"):
//
//   struct Hat {
//     std::string id;
//     std::string device_id;
//     ...
//     static constexpr auto Fields() {
//       return FieldList{
//           Field(&Hat::id, "id,omitempty", "_id,omitempty"),
//           Field(&Hat::device_id, "device,omitempty", "device,omitempty",
//                 "belongsTo=device"),
//           ...
//       };
//     }
//   };
//
// The JSON codec (record_json.h), the MongoDB codec (record_bson.h), the Redis hash codec
// and the relation metadata all walk this one table, so the order of the entries is the
// order of every encoding. Tags are checked while compiling: a malformed tag, a duplicate
// name or a relation on a field of the wrong type does not build.
//
// Field types: std::string, bool, std::uint8_t, std::int32_t, std::uint32_t,
// std::uint64_t, float, double, Time, Bytes, nlohmann::json, std::optional of any of these
// or of a record, List<T> and Map<T> of any of these, and records (held by value).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "nlohmann/json.hpp"
#include "pkg/util/free_form_map.h"
#include "pkg/util/list.h"
#include "pkg/util/map.h"
#include "pkg/util/time.h"

namespace vornal::model {

using util::Time;
template <typename T>
using List = util::List<T>;
template <typename V>
using Map = util::Map<V>;
// Free-form data (OEM sections, plan metadata): any JSON value under text keys.
using FreeFormMap = util::FreeFormMap;
using TextMap = util::Map<std::string>;
// A byte string; stored as a MongoDB binary and written to JSON as base64 text.
using Bytes = util::List<std::uint8_t>;

// One encoding's name of a field.
struct FieldName {
  std::string_view name;    // empty: the field has no member in this encoding ("-")
  bool omit_empty = false;  // left out when empty (see IsEmpty)

  constexpr bool present() const { return !name.empty(); }

  // "name", "name,omitempty" or "-".
  static consteval FieldName Parse(std::string_view tag) {
    if (tag == "-") return FieldName{};
    const size_t comma = tag.find(',');
    FieldName out{tag.substr(0, comma), false};
    if (out.name.empty()) throw "a field tag needs a name or \"-\"";
    if (comma != std::string_view::npos) {
      if (tag.substr(comma + 1) != "omitempty") throw "the only tag option is omitempty";
      out.omit_empty = true;
    }
    return out;
  }
};

// One entry of a field table: member `member` of record R, of type T.
template <typename R, typename T>
struct Field {
  using RecordType = R;
  using ValueType = T;

  consteval Field(T R::*m, std::string_view json_tag, std::string_view bson_tag,
                  std::string_view relation_tag = {})
      : member(m),
        json(FieldName::Parse(json_tag)),
        bson(FieldName::Parse(bson_tag)),
        relation(relation_tag) {
    CheckRelation(relation_tag);
  }

  T R::*member;
  FieldName json;
  FieldName bson;
  // Comma-separated parts; "belongsTo=<entity>" on a text, "hasMany=<entity>" on a list
  // of texts. Empty when the field refers to no record.
  std::string_view relation;

 private:
  static consteval void CheckRelation(std::string_view tag) {
    while (!tag.empty()) {
      const size_t comma = tag.find(',');
      const std::string_view part = tag.substr(0, comma);
      tag = comma == std::string_view::npos ? std::string_view() : tag.substr(comma + 1);
      if (part.starts_with("belongsTo=")) {
        if (part.size() == 10) throw "belongsTo= needs an entity name";
        if (!std::is_same_v<T, std::string>) throw "belongsTo is for text fields";
      } else if (part.starts_with("hasMany=")) {
        if (part.size() == 8) throw "hasMany= needs an entity name";
        if (!std::is_same_v<T, List<std::string>>) throw "hasMany is for lists of texts";
      }
    }
  }
};

// The entries of one field table, in order. A std::tuple would serve, but deducing and
// checking its constrained constructors over forty entries costs seconds in every unit that
// includes a record; this list has one plain constructor and no conversions.
template <size_t I, typename F>
struct FieldSlot {
  F field;
};

template <typename Indexes, typename... Fs>
struct FieldSlots;
template <size_t... I, typename... Fs>
struct FieldSlots<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  constexpr explicit FieldSlots(Fs... fields) : FieldSlot<I, Fs>{fields}... {}
};

template <typename... Fs>
struct FieldList : FieldSlots<std::index_sequence_for<Fs...>, Fs...> {
  static constexpr size_t kSize = sizeof...(Fs);
  constexpr FieldList(Fs... fields)  // NOLINT(runtime/explicit): FieldList{Field(...), ...}
      : FieldSlots<std::index_sequence_for<Fs...>, Fs...>(fields...) {}
};

// The entry at I; the slot's type (and so F) is deduced from the list's one base of index I.
template <size_t I, typename F>
constexpr const F& FieldAt(const FieldSlot<I, F>& slot) {
  return slot.field;
}

// A record type: a struct with a field table.
template <typename T>
concept Record = requires {
  T::Fields();
};

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <typename T>
inline constexpr bool kIsList = false;
template <typename T>
inline constexpr bool kIsList<util::List<T>> = true;

template <typename T>
inline constexpr bool kIsMap = false;
template <typename V>
inline constexpr bool kIsMap<util::Map<V>> = true;

template <typename T>
inline constexpr bool kIsBytes = std::is_same_v<T, Bytes>;

// For static_assert in the else-branch of an `if constexpr` chain.
template <typename T>
inline constexpr bool kUnsupportedType = false;

// The name of a scalar field type in error texts.
template <typename T>
constexpr std::string_view FieldTypeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "uint64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else {
    return "value";
  }
}

// Whether a value counts as empty for members marked omitempty: the empty text, zero,
// false, an absent optional value, an absent or empty list or map. Times and records held
// by value are never empty.
template <typename T>
bool IsEmpty(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else if constexpr (kIsOptional<T>) {
    return !value.has_value();
  } else if constexpr (kIsList<T> || kIsMap<T>) {
    return value.empty();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value.is_null();
  } else {
    return false;
  }
}

// The field table of R, evaluated once while compiling.
template <Record R>
struct FieldTable {
  static constexpr auto kFields = R::Fields();
  static constexpr size_t kSize = std::decay_t<decltype(kFields)>::kSize;

  template <size_t I>
  static constexpr const auto& Get() {
    return FieldAt<I>(kFields);
  }

 private:
  template <size_t... I>
  static consteval bool Check(std::index_sequence<I...>) {
    const bool own =
        (std::is_same_v<typename std::decay_t<decltype(FieldAt<I>(kFields))>::RecordType, R> &&
         ...);
    if (!own) throw "a field table lists a member of another record";
    const FieldName json[] = {FieldName{}, FieldAt<I>(kFields).json...};
    const FieldName bson[] = {FieldName{}, FieldAt<I>(kFields).bson...};
    for (size_t a = 1; a <= sizeof...(I); ++a) {
      for (size_t b = a + 1; b <= sizeof...(I); ++b) {
        if (json[a].present() && json[a].name == json[b].name) throw "duplicate JSON name";
        if (bson[a].present() && bson[a].name == bson[b].name) throw "duplicate MongoDB name";
      }
    }
    return true;
  }
  static_assert(Check(std::make_index_sequence<kSize>{}));
};

// Calls fn(field) for every entry of R's table, in order.
template <Record R, typename Fn>
constexpr void ForEachField(Fn&& fn) {
  [&fn]<size_t... I>(std::index_sequence<I...>) {
    (fn(FieldAt<I>(FieldTable<R>::kFields)), ...);
  }
  (std::make_index_sequence<FieldTable<R>::kSize>{});
}

// Calls fn(field, value) for every entry, `value` being the record's member (const when the
// record is).
template <typename R, typename Fn>
requires Record<std::remove_const_t<R>>
void ForEachField(R& record, Fn&& fn) {
  ForEachField<std::remove_const_t<R>>(
      [&record, &fn](const auto& field) { fn(field, record.*field.member); });
}

// Calls fn(field) for the entry at `index`. REQUIRES: index < FieldTable<R>::kSize.
template <Record R, typename Fn>
void VisitField(size_t index, Fn&& fn) {
  // The cast keeps a record without fields (an empty fold, `false`) from warning.
  [&fn, index ]<size_t... I>(std::index_sequence<I...>) {
    static_cast<void>(
        ((index == I ? (fn(FieldAt<I>(FieldTable<R>::kFields)), true) : false) || ...));
  }
  (std::make_index_sequence<FieldTable<R>::kSize>{});
}

// Where a decoder is, for error texts: the member names from the outermost record down,
// with list positions. Built on the stack; nothing is formatted unless an error is made.
struct FieldPath {
  const FieldPath* parent = nullptr;  // null at the outermost record
  std::string_view name;              // member name, unless `element`
  size_t index = 0;                   // list position or map key order, when `element`
  bool element = false;

  // "capabilities.deviceCapacity", "thresholds[1].tempC".
  std::string ToString() const;
};

}  // namespace vornal::model

#endif  // VORNAL_CMD_API_STORAGE_MODEL_FIELD_H_
