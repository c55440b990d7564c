/*
 * Compares two BSON documents by rendering their values to text and matching the texts key by key.
 * ValueText calls itself for nested documents and arrays, so the same rules hold at every depth,
 * and types without a rendering of their own fall back to extended JSON.
 */
#include "cmd/api/storage/mongo/bson_map_equals.h"

#include <charconv>
#include <cmath>
#include <map>
#include <string_view>

#include "absl/strings/str_cat.h"

namespace vornal::mongo {
namespace {

std::string DoubleText(double d) {
  // Integral doubles print like integers, so 1.0 gives "1" and 1.5 stays "1.5". The bound lies
  // just under 2^63 (about 9.223e18), which keeps the cast within int64 range.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    return absl::StrCat(static_cast<std::int64_t>(d));
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), d);
  return std::string(buffer, result.ptr);
}

}  // namespace

std::string ValueText(const ValueView& value) {
  switch (value.type()) {
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
      return absl::StrCat(*value.AsInt64());
    case BSON_TYPE_DOUBLE:
      return DoubleText(*value.AsDouble());
    case BSON_TYPE_UTF8:
      return std::string(*value.AsString());
    case BSON_TYPE_BOOL:
      return *value.AsBool() ? "true" : "false";
    case BSON_TYPE_NULL:
      return "<nil>";
    case BSON_TYPE_DOCUMENT: {
      // The map sorts by key, which makes the order of nested keys irrelevant; for a repeated key,
      // emplace keeps the first.
      std::map<std::string, std::string> sorted;
      const DocumentView doc = *value.AsDocument();
      for (const auto& [key, element] : doc) {
        sorted.emplace(std::string(key), ValueText(element));
      }
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, text] : sorted) {
        absl::StrAppend(&out, first ? "" : " ", key, ":", text);
        first = false;
      }
      return out + "]";
    }
    case BSON_TYPE_ARRAY: {
      std::string out = "[";
      bool first = true;
      const DocumentView array = *value.AsDocument();
      for (const auto& element : array) {
        absl::StrAppend(&out, first ? "" : " ", ValueText(element.value));
        first = false;
      }
      return out + "]";
    }
    default: {
      // Other types (dates, identifiers, binaries ...) by their extended JSON form.
      bson_t wrapper = BSON_INITIALIZER;
      // Extended JSON is written for whole documents, so the value is wrapped under a fixed key,
      // the same on both sides of a comparison.
      bson_append_iter(&wrapper, "v", 1, &value.iter());
      std::string out = DocumentView(&wrapper).ToJson();
      bson_destroy(&wrapper);
      return out;
    }
  }
}

bool BsonMapEquals(DocumentView first, DocumentView second) {
  auto contained = [](DocumentView a, DocumentView b) {
    for (const auto& [key, value] : a) {
      const std::optional<ValueView> other = b.Find(key);
      if (!other.has_value() || ValueText(value) != ValueText(*other)) return false;
    }
    return true;
  };
  // One direction is not enough: {"a": 1} is contained in {"a": 1, "b": 2}, but not the reverse.
  return contained(first, second) && contained(second, first);
}

}  // namespace vornal::mongo
