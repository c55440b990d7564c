/*
 * Renders JSON values as text and compares two maps through that text. DefaultText hands one
 * string to AppendDefaultText, which appends to it and calls itself for the elements of arrays and
 * objects. MapOfStringToInterfaceEquals settles presence and size first, then compares entry by
 * entry, so values of different kinds that print alike count as equal.
 */
#include "pkg/util/free_form_map.h"

#include "pkg/util/format_float.h"

namespace vornal::util {
namespace {

// Recurses once per nesting level, so stack use grows with the depth of the value.
void AppendDefaultText(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      out += value.get_ref<const std::string&>();
      break;
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      // A double without a fraction prints like an integer: 1.0 gives "1".
      out += FormatFloat(value.get<double>(), 'g');
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : value) {
        if (!first) out.push_back(' ');
        first = false;
        AppendDefaultText(out, element);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      // Object members are kept in ascending key order already.
      out += "map[";
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out.push_back(' ');
        first = false;
        out += key;
        out.push_back(':');
        AppendDefaultText(out, element);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::binary:
      out += "[binary]";
      break;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "<nil>";
      break;
  }
}

}  // namespace

std::string DefaultText(const nlohmann::json& value) {
  std::string out;
  AppendDefaultText(out, value);
  return out;
}

bool MapOfStringToInterfaceEquals(const FreeFormMap& self, const FreeFormMap& other) {
  // This must come before the size test, since an absent map and an empty one both have size 0.
  if (self.IsAbsent() || other.IsAbsent()) return self.IsAbsent() && other.IsAbsent();
  if (self.size() != other.size()) return false;
  // A default-constructed json is null, so a missing key yields "<nil>" and matches a stored null.
  static const nlohmann::json kNull;
  for (const auto& [key, value] : self) {
    const auto it = other.find(key);
    if (DefaultText(value) != DefaultText(it == other.end() ? kNull : it->second)) return false;
  }
  return true;
}

}  // namespace vornal::util
