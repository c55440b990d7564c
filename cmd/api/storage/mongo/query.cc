/*
 * Collects filter conditions in `terms_` and turns them into one document. The public builders end
 * in `Equal`, which stores the condition through `Set`, and `Build` unwraps the terms in the order
 * their keys were first added.
 */
#include "cmd/api/storage/mongo/query.h"

namespace vornal::mongo {
namespace {

// Wrapping under "v" lets a scalar, an array or a document be stored alike as a Document; `Build`
// looks up the same name.
Document Term(const Value& value) { return Document{{"v", value}}; }

}  // namespace

void Query::Set(std::string_view key, Document term) {
  for (auto& [existing, condition] : terms_) {
    if (existing == key) {
      // Assigning in place keeps the key's position and keeps the filter free of duplicate keys.
      condition = std::move(term);
      return;
    }
  }
  terms_.emplace_back(std::string(key), std::move(term));
}

Query& Query::LiveOnly() { return Equal("deletedAt", kNull); }

Query& Query::Equal(std::string_view key, const Value& value) {
  Set(key, Term(value));
  return *this;
}

Query& Query::Absent(std::string_view key) { return Equal(key, Document{{"$exists", false}}); }

Query& Query::EqualOrAbsent(std::string_view key, std::string_view text) {
  return text == kNilFilterValue ? Absent(key) : Equal(key, text);
}

Query& Query::IdIn(const std::vector<std::string>& ids) {
  // Without this return the term would be an empty "$in", which matches no document.
  if (ids.empty()) return *this;
  return In("_id", ids);
}

Query& Query::In(std::string_view key, const std::vector<std::string>& values) {
  return Equal(key, Document{{"$in", Array::OfStrings(values)}});
}

Query& Query::Field(std::string_view key, const FieldValue& value) {
  // A leading "$" would be read as a top-level operator, such as "$where", not as a field name.
  if (!key.empty() && key[0] == '$') return *this;
  if (const std::string* text = std::get_if<std::string>(&value)) {
    return EqualOrAbsent(key, *text);
  }
  if (const bool* b = std::get_if<bool>(&value)) return Equal(key, *b);
  // BSON has no 32-bit float, so the value is widened to double.
  if (const float* f = std::get_if<float>(&value)) return Equal(key, static_cast<double>(*f));
  // An array operand matches an array of the same elements in the same order.
  if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
    return Equal(key, Array::OfStrings(*texts));
  }
  return Equal(key, std::get<std::int64_t>(value));
}

Document Query::Build() const {
  Document filter;
  for (const auto& [key, term] : terms_) filter.Append(key, *term.Find("v"));
  return filter;
}

}  // namespace vornal::mongo
