#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_SUPPORT_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_SUPPORT_H_

// What the MongoDB stores share: the clock reading of an operation, records to and from
// documents, the reference check, lookups and listings, and the single-document updates that
// keep reference sets on the other side of a relation.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/page_read.h"
#include "cmd/api/storage/dao/projection.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/model/field.h"
#include "cmd/api/storage/model/record_bson.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/collection.h"
#include "cmd/api/storage/mongo/database.h"
#include "cmd/api/storage/mongo/foreign_keys.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo::support {

// One clock reading, in UTC and cut to the millisecond that a stored date-time keeps, so that a
// caller's record carries exactly what a later read answers.
model::Time Now();
absl::Time ToAbslTime(const model::Time& time);

// Who changed another document, and when: its "updatedAt" and "updatedBy".
struct Stamp {
  model::Time at;
  std::string by;
};

template <model::Record R>
absl::StatusOr<Document> EncodeRecord(const R& record) {
  Document document;
  RETURN_IF_ERROR(model::AppendBson(document.mutable_get(), record));
  return document;
}

template <model::Record R>
absl::Status DecodeRecord(DocumentView document, R& record) {
  return model::ReadBson(document.data(), document.length(), record);
}

// Every record that `record` names through its relation tags must exist (deleted ones count);
// ErrNotFound() for the first that does not, and nothing is written. See validateForeignKeys.
template <model::Record R>
absl::Status CheckReferences(const Database& db, const R& record) {
  return validateForeignKeys(db, record);
}

// The find projection of a contract's projection; nullopt when it is empty (whole documents).
std::optional<Document> ProjectionDocument(const dao::Projection& projection);

// The document with that "_id", deleted or not; nullopt when there is none.
absl::StatusOr<std::optional<Document>> FindDocumentByID(const Collection& collection,
                                                         std::string_view id);

// Sets "deletedAt" (to `at`) and "deletedBy" on the document with that "_id"; ErrNotFound() when
// there is none.
absl::Status MarkDeleted(const Collection& collection, std::string_view id,
                         std::string_view deleted_by, const model::Time& at);

// The record with that "_id", deleted or not; ErrNotFound() when there is none. A document that
// does not decode answers the decoder's error.
template <model::Record R>
absl::StatusOr<R> FindRecordByID(const Collection& collection, std::string_view id) {
  ASSIGN_OR_RETURN(std::optional<Document> document, FindDocumentByID(collection, id));
  if (!document.has_value()) return dao::ErrNotFound();
  R record;
  RETURN_IF_ERROR(DecodeRecord(document->view(), record));
  return record;
}

// Decodes `document` onto the end of `records`; a record that does not decode is logged with
// `decode_failure` and its error returned.
template <model::Record R>
absl::Status AppendDecoded(const DocumentView& document, std::vector<R>& records,
                           std::string_view decode_failure) {
  R record;
  const absl::Status decoded = DecodeRecord(document, record);
  if (!decoded.ok()) {
    log::Error(decode_failure, {{"error", decoded}});
    return decoded;
  }
  records.push_back(std::move(record));
  return absl::OkStatus();
}

// Every document that `filter` selects, in the server's order (or the options' sort) and with the
// options' projection and limit, decoded.
// A document that does not decode is logged at error level as `decode_failure` with the error
// under "error", and the listing answers that error and no records; a failing cursor answers
// its error.
template <model::Record R>
absl::StatusOr<std::vector<R>> ListRecords(const Collection& collection, const Document& filter,
                                           FindOptions options, std::string_view decode_failure) {
  ASSIGN_OR_RETURN(Cursor cursor, collection.Find(filter, options));
  std::vector<R> records;
  while (true) {
    ASSIGN_OR_RETURN(std::optional<DocumentView> document, cursor.Next());
    if (!document.has_value()) break;
    RETURN_IF_ERROR(AppendDecoded(*document, records, decode_failure));
  }
  return records;
}

// As above, with only the `projection` (none: whole records).
template <model::Record R>
absl::StatusOr<std::vector<R>> ListRecords(const Collection& collection, const Document& filter,
                                           std::optional<Document> projection,
                                           std::string_view decode_failure) {
  FindOptions options;
  options.projection = std::move(projection);
  return ListRecords<R>(collection, filter, std::move(options), decode_failure);
}

// How much one page of a listing read in batches holds: at most `limit` records (0: no bound)
// and, with `limit_bytes` above 0, no record past the one that brings the page's stored bytes
// to that many; `record_bytes` (above 0) is what a record is expected to weigh. What was read
// is reported in `*read` (when given).
struct PageBounds {
  std::int64_t limit = 0;
  std::int64_t limit_bytes = 0;
  std::int64_t record_bytes = 0;
  dao::PageRead* read = nullptr;
};

// One page of a listing read in batches: the records `filter` selects whose identifier follows
// `after_id`, in identifier order and within `bounds`, so that a caller can go on from the last
// one it got. With a byte bound the server's first reply holds as many records as the bound
// fits at their expected weight (a few when it is unknown), and each later one as many as the
// page's remaining bytes fit at the weight of those read so far, so that the replies held while
// the page is read stay near the bound whatever the records weigh.
template <model::Record R>
absl::StatusOr<std::vector<R>> ListRecordsPage(const Collection& collection, Document filter,
                                               const std::optional<std::string>& after_id,
                                               const PageBounds& bounds,
                                               std::optional<Document> projection,
                                               std::string_view decode_failure) {
  constexpr std::int64_t kUnknownWeightReply = 8;
  dao::PageRead unreported;
  dao::PageRead& read = bounds.read != nullptr ? *bounds.read : unreported;
  read = dao::PageRead();
  if (after_id.has_value()) {
    filter = Document{
        {"$and", Array{Value(filter), Value(Document{{"_id", Document{{"$gt", *after_id}}}})}}};
  }
  FindOptions options;
  options.projection = std::move(projection);
  options.sort = Document{{"_id", 1}};
  options.limit = bounds.limit;
  // Records that fit `bytes` at `weight` each, at least one and no more than the page has left.
  auto fitting = [&](std::int64_t bytes, std::int64_t weight, std::int64_t taken) {
    std::int64_t n = std::max<std::int64_t>(1, bytes / std::max<std::int64_t>(1, weight));
    if (bounds.limit > 0) n = std::min(n, bounds.limit - taken);
    return n;
  };
  if (bounds.limit_bytes > 0) {
    options.batch_size = bounds.record_bytes > 0
                             ? fitting(bounds.limit_bytes, bounds.record_bytes, 0)
                             : fitting(kUnknownWeightReply, 1, 0);
  }
  ASSIGN_OR_RETURN(Cursor cursor, collection.Find(filter, options));
  std::vector<R> records;
  while (true) {
    const auto count = static_cast<std::int64_t>(records.size());
    if (bounds.limit_bytes > 0 && count > 0) {
      if (read.bytes >= bounds.limit_bytes) {
        read.ended_by_bytes = bounds.limit <= 0 || count < bounds.limit;
        break;
      }
      if (count == options.batch_size) {
        cursor.SetBatchSize(fitting(bounds.limit_bytes - read.bytes, read.bytes / count, count));
      }
    }
    ASSIGN_OR_RETURN(std::optional<DocumentView> document, cursor.Next());
    if (!document.has_value()) break;
    read.bytes += static_cast<std::int64_t>(document->length());
    RETURN_IF_ERROR(AppendDecoded(*document, records, decode_failure));
  }
  return records;
}

// The change that one reference-upkeep step makes to another document's reference.
enum class RefChange {
  kAddToSet,  // add `value` to the reference set `key`
  kPull,      // remove `value` from the reference set `key`
  kSet,       // set the single reference `key` to `value`
  kUnset,     // remove the single reference `key`
};

// What one upkeep step logs, and what a document that no longer exists means to it.
struct RefLog {
  // Debug level, with the other document's identifier under `field`.
  std::string_view done;
  std::string_view field;
  // When no document matched: logged at error level without fields and the operation goes
  // on, or, with `missing_fails`, the operation ends with this error text instead.
  std::string_view missing;
  bool missing_fails = false;
};

// One update-one by "_id" on `collection` that makes `change` and stamps "updatedAt" and
// "updatedBy". A database error is returned as it is.
absl::Status KeepReference(const Collection& collection, std::string_view id, RefChange change,
                           std::string_view key, std::string_view value, const Stamp& stamp,
                           const RefLog& log);

// The upkeep of a single reference that changed from `stored_id` to `new_id` (texts compared
// exactly; empty: none): the new document gets `value` added to its set `key` (logged as
// `add`), the former one gets it pulled (logged as `remove`). Nothing happens when they are
// equal.
absl::Status MoveBetweenSets(const Collection& collection, const std::string& stored_id,
                             const std::string& new_id, std::string_view key,
                             std::string_view value, const Stamp& stamp, const RefLog& add,
                             const RefLog& remove);

// The error of an upkeep step whose document no longer exists ("Failed locating referenced
// device").
absl::Status MissingReference(std::string_view text);

// The identifiers of `list` (a record's has-many field) as a plain vector.
std::vector<std::string> Ids(const model::List<std::string>& list);

// Reference-upkeep log texts that several stores share.
inline constexpr RefLog kAddGroup{"Updated group to set fk", "group",
                                  "Failed locating referenced group"};
inline constexpr RefLog kAddTeam{"Updated team to set fk", "team",
                                 "Failed locating referenced team"};
inline constexpr RefLog kDeleteGroup{"Updated group to unset fk", "group",
                                     "Failed locating referenced group", true};
inline constexpr RefLog kDeleteTeam{"Updated team to unset fk", "team",
                                    "Failed locating referenced team", true};
inline constexpr RefLog kUpdateGroupRemove{"Updated group to unset fk", "group",
                                           "Failed locating referenced group"};
inline constexpr RefLog kUpdateTeamRemove{"Updated team to unset fk", "team",
                                          "Failed locating referenced team"};
inline constexpr RefLog kCreateMember{"Updated member user to set fk", "user",
                                      "Failed locating referenced member user"};
inline constexpr RefLog kDeleteMember{"Updated user to unset fk", "user",
                                      "Failed locating referencing user", true};
inline constexpr RefLog kUpdateMemberAdded{"Updated member user to set fk", "user",
                                           "Failed locating referenced member user", true};
inline constexpr RefLog kUpdateMemberRemoved{"Updated member user to unset fk", "user",
                                             "Failed locating referenced member user", true};
inline constexpr char kMissingDevice[] = "Failed locating referenced device";

}  // namespace vornal::mongo::support

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES_STORE_SUPPORT_H_
