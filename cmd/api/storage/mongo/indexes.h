#ifndef VORNAL_CMD_API_STORAGE_MONGO_INDEXES_H_
#define VORNAL_CMD_API_STORAGE_MONGO_INDEXES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"

namespace vornal::mongo {

// The options of an index that matter to the stores. The name identifies the index.
struct IndexOptions {
  std::string name;
  // Set only on unique indexes (and, for an existing index, when the server lists it).
  std::optional<bool> unique;
  std::optional<Document> partial_filter_expression;
};

// One index, wanted by a store or read from the server. Keys are an ordered document of field
// names with their direction (1, ascending, for every index of the system); a Document keeps
// its keys in order, so a model's keys are always ordered. Move-only (Clone() copies).
struct IndexModel {
  Document keys;
  IndexOptions options;

  // The ascending index on one field, named after it ("createdBy" gives "createdBy_1").
  static IndexModel Ascending(std::string_view field);
  // An ascending index on several fields, in order, under the given name.
  static IndexModel Compound(const std::vector<std::string>& fields, std::string_view name);

  IndexModel&& Unique() && {
    options.unique = true;
    return std::move(*this);
  }
  IndexModel&& Partial(Document filter) && {
    options.partial_filter_expression = std::move(filter);
    return std::move(*this);
  }

  IndexModel Clone() const;
  // The index as a createIndexes request lists it: {"key", "name", ["unique"],
  // ["partialFilterExpression"]}.
  Document IndexDocument() const;
};

// Brings the collection's indexes in line with `wanted` (in list order): an existing index of a
// wanted name whose options differ is dropped (logged at warning level "Dropping index %s whose
// definition has changed"), then every wanted index is created in one request. When that
// request fails (logged at error level "Failed creating indexes; will try drop+recreate"), every
// index of the collection is dropped ("Failed dropping indexes" when that fails, returned) and
// the list is created once more, whose result is returned. Listing and single-drop failures are
// returned at once. Runs on the start-up path; nothing is locked.
absl::Status EnsureIndexes(const Collection& collection, const std::vector<IndexModel>& wanted);

// The collection's index named `name` as a model, or nullopt when it has none (a collection
// that does not exist yet has none). The listing is bounded to 2 seconds on the server.
absl::StatusOr<std::optional<IndexModel>> FindIndexModel(const Collection& collection,
                                                         std::string_view name);

// Whether two definitions are the same. Only the options are compared (the name stands for the
// keys): the unique flag when either sets it (an existing "unique" that is a number counts as
// true when non-zero), and the partial filter expressions by BsonMapEquals.
bool IndexModelEquals(const IndexModel& wanted, const IndexModel& existing);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_INDEXES_H_
