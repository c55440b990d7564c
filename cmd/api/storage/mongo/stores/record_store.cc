/*
 * Carries the parts of a record store that do not depend on the record type: the log texts,
 * removal of a document, marking it deleted, and index setup at start. The texts are built once in
 * the constructor and only read afterwards. Both deletions select by "_id" and turn a result that
 * touched no document into ErrNotFound, so callers can tell it from a database error.
 */
#include "cmd/api/storage/mongo/stores/record_store.h"

#include "absl/strings/str_cat.h"

namespace vornal::mongo {
namespace {

std::string Words(std::string_view prefix, std::string_view entity) {
  // Rebuilding the views from pointer and length works whether or not absl::string_view is the
  // same type as std::string_view.
  return absl::StrCat(absl::string_view(prefix.data(), prefix.size()),
                      absl::string_view(entity.data(), entity.size()));
}

}  // namespace

// The last text is built from delete_failure_text_, so that member must stay declared before
// no_rows_deleted_text_ in the class. For the entity "linked account" it reads "Failed deleting
// linked account: (no rows deleted)".
StoreCore::StoreCore(const Database& db, std::string_view collection, EntityWords words)
    : db_(db),
      coll_(db.GetCollection(collection)),
      words_(words),
      created_text_(Words("Created ", words.entity)),
      updated_text_(Words("Updated ", words.entity)),
      decode_failure_text_(Words("Failed decoding ", words.entity)),
      delete_failure_text_(Words("Failed deleting ", words.entity)),
      no_rows_deleted_text_(Words(delete_failure_text_, ": (no rows deleted)")) {}

void StoreCore::LogDebug(std::string_view text, std::string_view id) const {
  log::Debug(text, {{words_.field, id}});
}

absl::Status StoreCore::DeleteDocument(std::string_view id,
                                       const HardDeleteOptions& options) const {
  const Document selector{{"_id", id}};
  if (options.look_up_first) {
    const absl::StatusOr<std::optional<Document>> found = coll_.FindOne(selector);
    if (found.ok() && !found->has_value()) return dao::ErrNotFound();
  }
  const absl::StatusOr<std::int64_t> removed = coll_.DeleteOne(selector);
  if (!removed.ok()) {
    if (options.log_failures) log::Error(delete_failure_text_, {{"error", removed.status()}});
    return removed.status();
  }
  // Can be reached even after a successful lookup, when another caller removes the document
  // between the two calls.
  if (*removed == 0) {
    if (options.log_failures) log::Error(no_rows_deleted_text_, {{words_.field, id}});
    return dao::ErrNotFound();
  }
  return absl::OkStatus();
}

absl::Status StoreCore::MarkDeleted(std::string_view id, const model::Time& at,
                                    std::string_view deleted_by,
                                    const SoftDeleteOptions& options) const {
  Document set{{"deletedAt", support::ToAbslTime(at)}};
  // "$set" touches only the fields named in it, so without this option a "deletedBy" already
  // stored stays as it was.
  if (options.set_deleted_by) set.Append("deletedBy", deleted_by);
  ASSIGN_OR_RETURN(UpdateResult marked,
                   coll_.UpdateOne(Document{{"_id", id}}, Document{{"$set", set}}));
  // Tests matched and not modified, so repeating a mark with the same values still succeeds.
  if (marked.matched == 0) {
    if (options.log_no_rows) log::Error(no_rows_deleted_text_, {{words_.field, id}});
    return dao::ErrNotFound();
  }
  return absl::OkStatus();
}

void EnsureIndexesOrDie(const Database& db, std::string_view collection,
                        const std::vector<IndexModel>& indexes, std::string_view fatal_text) {
  const absl::Status status = EnsureIndexes(db.GetCollection(collection), indexes);
  if (!status.ok()) log::Fatal(fatal_text, {{"error", status}});
}

}  // namespace vornal::mongo
