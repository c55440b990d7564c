/*
 * Checks that the records a record refers to exist, with one lookup for each identifier. Each
 * relation's target name is turned into a collection and a key, and a find on that pair decides
 * the outcome. Both loops stop at the first status that is not OK, and the combined check runs the
 * lists only after the single references have passed.
 */
#include "cmd/api/storage/mongo/foreign_keys.h"

#include <optional>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/collection_names.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo {
namespace {

// Where records of `target` are found, and by which key.
struct Location {
  std::string collection;
  std::string key;
};

Location LocationOf(const std::string& target) {
  // Agents are matched on the "agent" key of device documents, so a device's own "_id" does not
  // satisfy an agent reference.
  if (target == "agent") return Location{"devices", "agent"};
  return Location{CollectionForEntity(target), "_id"};
}

// OK when a document exists, dao::ErrNotFound() when none does, else the lookup's error.
absl::Status Exists(const Collection& collection, const std::string& key, const std::string& id) {
  FindOptions options;
  // Only the presence of a document matters, so just its "_id" is fetched.
  options.projection = Document{{"_id", 1}};
  ASSIGN_OR_RETURN(std::optional<Document> found, collection.FindOne(Document{{key, id}}, options));
  return found.has_value() ? absl::OkStatus() : dao::ErrNotFound();
}

}  // namespace

absl::Status validateBelongsTos(const Database& db,
                                absl::Span<const metadata::BelongsTo> belongs_tos) {
  for (const metadata::BelongsTo& ref : belongs_tos) {
    // An empty single reference means none is set. The lists have no such skip for their
    // identifiers.
    if (ref.id.empty()) continue;
    const Location location = LocationOf(ref.target);
    const absl::Status status = Exists(db.GetCollection(location.collection), location.key, ref.id);
    // Only a missing record is logged here. The return below still passes on both that and a
    // failed lookup.
    if (dao::IsErrNotFound(status)) {
      log::Debug("Failed validating belongsTo foreign key",
                 {{"model", ref.target}, {"id", ref.id}});
    }
    RETURN_IF_ERROR(status);
  }
  return absl::OkStatus();
}

absl::Status validateHasManys(const Database& db, absl::Span<const metadata::HasMany> has_manys) {
  for (const metadata::HasMany& ref : has_manys) {
    if (ref.ids.empty()) continue;
    const Location location = LocationOf(ref.target);
    // Fetched once for the list, since all its identifiers share one target.
    const Collection collection = db.GetCollection(location.collection);
    for (const std::string& id : ref.ids) {
      const absl::Status status = Exists(collection, location.key, id);
      if (dao::IsErrNotFound(status)) {
        log::Debug("Failed validating hasMany foreign key", {{"model", ref.target}, {"id", id}});
      }
      RETURN_IF_ERROR(status);
    }
  }
  return absl::OkStatus();
}

absl::Status validateForeignKeys(const Database& db,
                                 absl::Span<const metadata::BelongsTo> belongs_tos,
                                 absl::Span<const metadata::HasMany> has_manys) {
  RETURN_IF_ERROR(validateBelongsTos(db, belongs_tos));
  return validateHasManys(db, has_manys);
}

}  // namespace vornal::mongo
