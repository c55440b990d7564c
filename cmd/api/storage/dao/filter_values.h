#ifndef VORNAL_CMD_API_STORAGE_DAO_FILTER_VALUES_H_
#define VORNAL_CMD_API_STORAGE_DAO_FILTER_VALUES_H_

// What the filter records share.
//
// Every filter field is optional: an absent field is no condition, a present text asks for
// records whose field equals it exactly (the empty text included), and a list of
// identifiers is a condition only when it holds an element. Fields documented as
// "absence-aware" also take kNilFilterValue, which asks for the records in which the
// stored field is absent (a field left out of documents when empty is then also found
// when empty); elsewhere "{{nil}}" is an ordinary text.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornal::dao {

inline constexpr std::string_view kNilFilterValue = "{{nil}}";

// Whether a filter text asks for the field's absence.
inline bool IsNilFilterValue(const std::optional<std::string>& text) {
  return text.has_value() && *text == kNilFilterValue;
}

// A value of a filter's free field map: an equality on that document key, or for the
// text kNilFilterValue the key's absence. A list of texts asks for a stored array of exactly
// those texts in that order.
using FieldValue = std::variant<bool, float, std::int64_t, std::string, std::vector<std::string>>;
// Document keys (dotted paths allowed) to the values they must hold. Filled only inside
// the server (the Redfish lookups); no message carries it.
using FieldMap = std::map<std::string, FieldValue>;

}  // namespace vornal::dao

#endif  // VORNAL_CMD_API_STORAGE_DAO_FILTER_VALUES_H_
