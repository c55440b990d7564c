#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_RECORD_STORE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_RECORD_STORE_H_

// The mechanics that the record stores of users, teams, keys, lambdas, the catalogue and the
// other account records share: one collection, the entity's log words, and the create, find,
// list, replace and delete steps of a store in their usual form, with switches for the few
// stores that depart from it. Each store keeps its own reference upkeep and special finders and
// calls these for the rest.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/indexes.h"
#include "cmd/api/storage/mongo/stores/record_id.h"
#include "cmd/api/storage/mongo/stores/store_support.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo {

// How a store names its records in log lines: "Created <entity>" with the identifier under
// `field`. Both are literals: stores keep the views.
struct EntityWords {
  std::string_view entity;  // "linked account"
  std::string_view field;   // "linkedAccount"
};

// The record-independent half: the collection, the log texts and the deletions.
//
// Thread-safety: immutable after construction; shared by all tasks. REQUIRES the database
// outlives it.
class StoreCore {
 public:
  StoreCore(const Database& db, std::string_view collection, EntityWords words);

  const Database& db() const { return db_; }
  const Collection& collection() const { return coll_; }
  const EntityWords& words() const { return words_; }

  // "Created <entity>", "Updated <entity>", "Failed decoding <entity>".
  const std::string& created_text() const { return created_text_; }
  const std::string& updated_text() const { return updated_text_; }
  const std::string& decode_failure_text() const { return decode_failure_text_; }

  // Logs `text` at debug level with `id` under the entity's field.
  void LogDebug(std::string_view text, std::string_view id) const;

  struct HardDeleteOptions {
    // Look the document up first; none answers ErrNotFound without a log line, while a
    // failed lookup does not stop the removal.
    bool look_up_first = false;
    // Log a failed removal ("Failed deleting <entity>", the error under "error") and one that
    // removed nothing ("Failed deleting <entity>: (no rows deleted)", the identifier under the
    // entity's field).
    bool log_failures = false;
  };
  // Removes the document with that "_id". Nothing removed: ErrNotFound.
  absl::Status DeleteDocument(std::string_view id, const HardDeleteOptions& options) const;

  struct SoftDeleteOptions {
    // Also set "deletedBy" (a record without a deleting-user field stores none).
    bool set_deleted_by = true;
    // Log a mark that matched no document ("Failed deleting <entity>: (no rows deleted)", the
    // identifier under the entity's field) before answering ErrNotFound.
    bool log_no_rows = false;
  };
  // Sets "deletedAt" to `at` (and "deletedBy") on the document with that "_id", whatever its
  // earlier mark. No document matched: ErrNotFound.
  absl::Status MarkDeleted(std::string_view id, const model::Time& at, std::string_view deleted_by,
                           const SoftDeleteOptions& options) const;

 private:
  const Database& db_;
  const Collection coll_;
  const EntityWords words_;
  const std::string created_text_;
  const std::string updated_text_;
  const std::string decode_failure_text_;
  const std::string delete_failure_text_;
  const std::string no_rows_deleted_text_;
};

// Ensures `indexes` on `collection` and ends the process with `fatal_text` (the error under
// "error") when they cannot be ensured. For the constructors of stores with indexes.
void EnsureIndexesOrDie(const Database& db, std::string_view collection,
                        const std::vector<IndexModel>& indexes, std::string_view fatal_text);

// The record half, for records of type R (model records with "_id" under `id` and the audit
// members `created_at` and, where they have one, `updated_at`).
//
// Thread-safety: immutable after construction; shared by all tasks.
template <model::Record R>
class RecordStore : public StoreCore {
 public:
  using StoreCore::StoreCore;

  struct CreateOptions {
    bool check_references = true;
    // Set "updatedAt" to the creation time; otherwise it stays as the caller set it.
    bool stamp_updated_at = true;
  };
  // Checks the references, gives the record an identifier when it has none, stamps it, inserts
  // it and logs "Created <entity>". Answers the creation time for the store's reference
  // upkeep. The insert's error (a taken identifier or unique value) is answered unchanged.
  absl::StatusOr<model::Time> Create(R& record, const CreateOptions& options) const {
    if (options.check_references) RETURN_IF_ERROR(support::CheckReferences(db(), record));
    const model::Time now = support::Now();
    if (record.id.empty()) record.id = NewRecordID();
    record.created_at = now;
    if constexpr (requires(R & r) { r.updated_at; }) {
      if (options.stamp_updated_at) record.updated_at = now;
    }
    ASSIGN_OR_RETURN(Document document, support::EncodeRecord(record));
    RETURN_IF_ERROR(collection().InsertOne(document));
    LogDebug(created_text(), record.id);
    return now;
  }

  struct UpdateOptions {
    bool check_references = true;
    // Read the stored record first (absent: ErrNotFound, nothing written).
    bool look_up_first = true;
    // Set "updatedAt" to now; otherwise it stays as the caller set it.
    bool stamp_updated_at = true;
    // A replace that changed nothing counts as not found (otherwise only one that matched
    // nothing does).
    bool count_modified = false;
  };
  struct Updated {
    std::optional<R> stored;  // as read before the replace; none without the lookup
    model::Time at;
  };
  // Replaces the whole stored document with `record` and logs "Updated <entity>". Answers the
  // stored record (when looked up) and the update time for the store's reference upkeep.
  absl::StatusOr<Updated> Update(R& record, const UpdateOptions& options) const {
    if (options.check_references) RETURN_IF_ERROR(support::CheckReferences(db(), record));
    Updated updated;
    if (options.look_up_first) {
      ASSIGN_OR_RETURN(R stored, FindByID(record.id));
      updated.stored = std::move(stored);
    }
    updated.at = support::Now();
    if constexpr (requires(R & r) { r.updated_at; }) {
      if (options.stamp_updated_at) record.updated_at = updated.at;
    }
    ASSIGN_OR_RETURN(Document document, support::EncodeRecord(record));
    ASSIGN_OR_RETURN(UpdateResult result,
                     collection().ReplaceOne(Document{{"_id", record.id}}, document));
    if ((options.count_modified ? result.modified : result.matched) == 0) {
      return dao::ErrNotFound();
    }
    LogDebug(updated_text(), record.id);
    return updated;
  }

  // Every update of a plain store: the usual checks and stamps.
  absl::Status Update(R& record) const { return Update(record, UpdateOptions{}).status(); }

  // The record with that "_id", deleted or not; ErrNotFound when there is none.
  absl::StatusOr<R> FindByID(std::string_view id) const {
    return support::FindRecordByID<R>(collection(), id);
  }

  // The first record that `filter` selects; ErrNotFound when none does. A document that does
  // not decode is logged ("Failed decoding <entity>") and answers the decoder's error.
  absl::StatusOr<R> FindOne(const Document& filter) const {
    ASSIGN_OR_RETURN(std::optional<Document> document, collection().FindOne(filter));
    if (!document.has_value()) return dao::ErrNotFound();
    R record;
    const absl::Status decoded = support::DecodeRecord(document->view(), record);
    if (!decoded.ok()) {
      log::Error(decode_failure_text(), {{"error", decoded}});
      return decoded;
    }
    return record;
  }

  // Every record that `filter` selects, in the server's order (or `sort`), with `projection`.
  // A document that does not decode fails the listing ("Failed decoding <entity>").
  absl::StatusOr<std::vector<R>> List(const Document& filter,
                                      const dao::Projection& projection = {},
                                      std::optional<Document> sort = std::nullopt) const {
    if (!sort.has_value()) {
      return support::ListRecords<R>(collection(), filter, support::ProjectionDocument(projection),
                                     decode_failure_text());
    }
    FindOptions options;
    options.projection = support::ProjectionDocument(projection);
    options.sort = std::move(sort);
    ASSIGN_OR_RETURN(Cursor cursor, collection().Find(filter, options));
    std::vector<R> records;
    while (true) {
      ASSIGN_OR_RETURN(std::optional<DocumentView> document, cursor.Next());
      if (!document.has_value()) break;
      R record;
      const absl::Status decoded = support::DecodeRecord(*document, record);
      if (!decoded.ok()) {
        log::Error(decode_failure_text(), {{"error", decoded}});
        return decoded;
      }
      records.push_back(std::move(record));
    }
    return records;
  }

  struct SoftDeleted {
    R stored;  // as read before the mark
    model::Time at;
  };
  // Reads the record (absent: ErrNotFound, nothing written) and marks it deleted now by
  // `deleted_by`. Answers the stored record and the deletion time for the reference upkeep.
  absl::StatusOr<SoftDeleted> DeleteSoftly(std::string_view id, std::string_view deleted_by,
                                           const SoftDeleteOptions& options = {}) const {
    ASSIGN_OR_RETURN(R stored, FindByID(id));
    const model::Time now = support::Now();
    RETURN_IF_ERROR(MarkDeleted(id, now, deleted_by, options));
    return SoftDeleted{std::move(stored), now};
  }
};

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_RECORD_STORE_H_
