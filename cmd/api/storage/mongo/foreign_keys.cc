#include "cmd/api/storage/mongo/foreign_keys.h"

#include <optional>

#include "cmd/api/storage/mongo/collection_names.h"
#include "cmd/api/storage/mongo/not_found.h"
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
  if (target == "agent") return Location{"devices", "agent"};
  return Location{CollectionForEntity(target), "_id"};
}

// OK when a document exists, ErrNotFound when none does, else the lookup's error.
absl::Status Exists(const Collection& collection, const std::string& key, const std::string& id) {
  FindOptions options;
  options.projection = Document{{"_id", 1}};
  ASSIGN_OR_RETURN(std::optional<Document> found, collection.FindOne(Document{{key, id}}, options));
  return found.has_value() ? absl::OkStatus() : ErrNotFound();
}

}  // namespace

absl::Status validateBelongsTos(const Database& db, absl::Span<const BelongsToRef> belongs_tos) {
  for (const BelongsToRef& ref : belongs_tos) {
    if (ref.id.empty()) continue;
    const Location location = LocationOf(ref.target);
    const absl::Status status = Exists(db.GetCollection(location.collection), location.key, ref.id);
    if (IsErrNotFound(status)) {
      log::Debug("Failed validating belongsTo foreign key",
                 {{"model", ref.target}, {"id", ref.id}});
    }
    RETURN_IF_ERROR(status);
  }
  return absl::OkStatus();
}

absl::Status validateHasManys(const Database& db, absl::Span<const HasManyRef> has_manys) {
  for (const HasManyRef& ref : has_manys) {
    if (ref.ids.empty()) continue;
    const Location location = LocationOf(ref.target);
    const Collection collection = db.GetCollection(location.collection);
    for (const std::string& id : ref.ids) {
      const absl::Status status = Exists(collection, location.key, id);
      if (IsErrNotFound(status)) {
        log::Debug("Failed validating hasMany foreign key", {{"model", ref.target}, {"id", id}});
      }
      RETURN_IF_ERROR(status);
    }
  }
  return absl::OkStatus();
}

absl::Status validateForeignKeys(const Database& db, absl::Span<const BelongsToRef> belongs_tos,
                                 absl::Span<const HasManyRef> has_manys) {
  RETURN_IF_ERROR(validateBelongsTos(db, belongs_tos));
  return validateHasManys(db, has_manys);
}

}  // namespace vornal::mongo
