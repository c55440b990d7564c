#ifndef VORNAL_CMD_API_STORAGE_MONGO_FOREIGN_KEYS_H_
#define VORNAL_CMD_API_STORAGE_MONGO_FOREIGN_KEYS_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "cmd/api/storage/metadata/relations.h"
#include "cmd/api/storage/mongo/database.h"

namespace vornal::mongo {

// The reference check run before a record is inserted or replaced: every record it refers to
// must exist in its entity's collection (CollectionForEntity), looked up by "_id" alone, so a
// soft-deleted record counts as existing. The first missing one is logged at debug level
// ("Failed validating belongsTo foreign key" / "Failed validating hasMany foreign key", fields
// "model" and "id") and answers dao::ErrNotFound(); a failed lookup is answered as it is; the
// references after it are not looked up. Nothing is written.
//
// Single references come first, in field order, an empty identifier skipped; then the lists,
// in field order, every identifier looked up (an empty text in a list too, which fails).
// Agent identifiers (target "agent") have no collection of their own: they are the "agent"
// key of device documents and are looked up there.
// The relation entries under the names the stores first used.
using BelongsToRef = metadata::BelongsTo;
using HasManyRef = metadata::HasMany;

// The check over relation entries already read: single references, then the lists.
absl::Status validateForeignKeys(const Database& db,
                                 absl::Span<const metadata::BelongsTo> belongs_tos,
                                 absl::Span<const metadata::HasMany> has_manys);
absl::Status validateBelongsTos(const Database& db,
                                absl::Span<const metadata::BelongsTo> belongs_tos);
absl::Status validateHasManys(const Database& db, absl::Span<const metadata::HasMany> has_manys);

// The check over a record's relation tags. A reader error ("Bad type", "Malformed tag") is
// answered unchanged.
template <typename Record>
absl::Status validateForeignKeys(const Database& db, const Record& record) {
  absl::StatusOr<std::vector<metadata::BelongsTo>> belongs_tos = metadata::GetBelongsTos(record);
  if (!belongs_tos.ok()) return belongs_tos.status();
  if (absl::Status status = validateBelongsTos(db, *belongs_tos); !status.ok()) return status;
  absl::StatusOr<std::vector<metadata::HasMany>> has_manys = metadata::GetHasMany(record);
  if (!has_manys.ok()) return has_manys.status();
  return validateHasManys(db, *has_manys);
}

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_FOREIGN_KEYS_H_
