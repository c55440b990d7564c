#ifndef VORNAL_CMD_API_STORAGE_MONGO_QUERY_H_
#define VORNAL_CMD_API_STORAGE_MONGO_QUERY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cmd/api/storage/mongo/bson.h"

namespace vornal::mongo {

// The filter text that asks for records without the field.
inline constexpr std::string_view kNilFilterValue = "{{nil}}";

// A value of a filter's free field map (`Fields`).
using FieldValue = std::variant<bool, float, std::int64_t, std::string, std::vector<std::string>>;

// The condition document of a store listing, term by term, as the filter translation builds it:
//
//   Document filter = Query().LiveOnly().EqualOrAbsent("name", *f.name).IdIn(f.ids).Build();
//
// A term on a key that already has one replaces that condition ("deletedAt" included), in its
// place. Values only ever become equality operands or "$in" lists, never operators, so filter
// input cannot change the query's shape.
class Query {
 public:
  // "deletedAt" equal to null: documents without a deletion mark.
  Query& LiveOnly();
  Query& Equal(std::string_view key, const Value& value);
  // The key must not exist ({"$exists": false}).
  Query& Absent(std::string_view key);
  // Equality with `text`, or for "{{nil}}" the key's absence.
  Query& EqualOrAbsent(std::string_view key, std::string_view text);
  // "_id" among `ids` (replacing an "_id" equality); an empty list adds nothing.
  Query& IdIn(const std::vector<std::string>& ids);
  // `key` equal to any element of `values` ({"$in": [...]}).
  Query& In(std::string_view key, const std::vector<std::string>& values);
  // One entry of a free field map: an equality on the (possibly dotted) key, "{{nil}}" for the
  // key's absence, a list of texts for an array of exactly those texts in that order; an entry
  // whose key begins with "$" adds nothing.
  Query& Field(std::string_view key, const FieldValue& value);

  Document Build() const;

 private:
  // `term` holds the condition as its only element.
  void Set(std::string_view key, Document term);

  std::vector<std::pair<std::string, Document>> terms_;
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_QUERY_H_
