#ifndef VORNAL_CMD_API_STORAGE_MONGO_FOREIGN_KEYS_H_
#define VORNAL_CMD_API_STORAGE_MONGO_FOREIGN_KEYS_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "cmd/api/storage/mongo/database.h"

namespace vornal::mongo {

// A record's single reference: the target entity as its relation tag names it ("chassis",
// "chassisType") and the identifier (empty: no reference).
struct BelongsToRef {
  std::string target;
  std::string id;
};

// A record's list of references to one target entity.
struct HasManyRef {
  std::string target;
  std::vector<std::string> ids;
};

// The reference check run before a record is inserted or replaced: every referenced record must
// exist in its entity's collection (CollectionForEntity), looked up by "_id" alone, so a
// soft-deleted record counts as existing. The first missing one is logged at debug level
// ("Failed validating belongsTo foreign key" / "Failed validating hasMany foreign key", fields
// "model" and "id") and answers ErrNotFound(); a failed lookup is answered as it is; later
// references are then not looked up. Nothing is written.
//
// Single references come first, in field order, and an empty identifier is skipped; then the
// lists, in field order, every identifier looked up (an empty text in a list is looked up and
// fails). Agent identifiers (target "agent") live in the "agent" key of device documents and
// are looked up there.
absl::Status validateForeignKeys(const Database& db, absl::Span<const BelongsToRef> belongs_tos,
                                 absl::Span<const HasManyRef> has_manys);
absl::Status validateBelongsTos(const Database& db, absl::Span<const BelongsToRef> belongs_tos);
absl::Status validateHasManys(const Database& db, absl::Span<const HasManyRef> has_manys);

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_FOREIGN_KEYS_H_
