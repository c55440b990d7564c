/*
 * Gives the stores their clock reading, lookups by "_id", soft deletion and the upkeep of
 * references held in other documents. Each write is one update by "_id", and its matched count
 * tells whether the document exists. MoveBetweenSets builds on KeepReference and makes up to two
 * separate updates; when the second fails, the first is not undone here.
 */
#include "cmd/api/storage/mongo/stores/store_support.h"

namespace vornal::mongo::support {

model::Time Now() { return model::Time::Now().UTC().TruncateToMillis(); }

// Goes through whole milliseconds: 1.2345 s after the epoch becomes 1234 ms. Times from Now() are
// already cut and lose nothing.
absl::Time ToAbslTime(const model::Time& time) { return absl::FromUnixMillis(time.UnixMillis()); }

std::optional<Document> ProjectionDocument(const dao::Projection& projection) {
  if (projection.empty()) return std::nullopt;
  Document document;
  for (const auto& [field, flag] : projection) document.Append(field, flag);
  return document;
}

absl::StatusOr<std::optional<Document>> FindDocumentByID(const Collection& collection,
                                                         std::string_view id) {
  return collection.FindOne(Document{{"_id", id}});
}

absl::Status MarkDeleted(const Collection& collection, std::string_view id,
                         std::string_view deleted_by, const model::Time& at) {
  const Document update{
      {"$set", Document{{"deletedAt", ToAbslTime(at)}, {"deletedBy", deleted_by}}}};
  ASSIGN_OR_RETURN(UpdateResult result, collection.UpdateOne(Document{{"_id", id}}, update));
  // Tests matched documents, so one that is already deleted also succeeds and takes the new time
  // and user.
  if (result.matched == 0) return dao::ErrNotFound();
  return absl::OkStatus();
}

absl::Status KeepReference(const Collection& collection, std::string_view id, RefChange change,
                           std::string_view key, std::string_view value, const Stamp& stamp,
                           const RefLog& log) {
  // The stamp and a kSet value share this one "$set" document, appended only after the switch,
  // because an update should name each operator once. For kSet with key "k" and value "v" it holds
  // "updatedAt", "updatedBy" and "k": "v".
  Document set{{"updatedAt", ToAbslTime(stamp.at)}, {"updatedBy", stamp.by}};
  Document update;
  switch (change) {
    case RefChange::kAddToSet:
      update.Append("$addToSet", Document{{key, value}});
      break;
    case RefChange::kPull:
      update.Append("$pull", Document{{key, value}});
      break;
    case RefChange::kSet:
      set.Append(key, value);
      break;
    case RefChange::kUnset:
      update.Append("$unset", Document{{key, ""}});
      break;
  }
  update.Append("$set", set);
  ASSIGN_OR_RETURN(UpdateResult result, collection.UpdateOne(Document{{"_id", id}}, update));
  if (result.matched == 0) {
    if (log.missing_fails) return MissingReference(log.missing);
    log::Error(log.missing);
    return absl::OkStatus();
  }
  log::Debug(log.done, {{log.field, id}});
  return absl::OkStatus();
}

absl::Status MoveBetweenSets(const Collection& collection, const std::string& stored_id,
                             const std::string& new_id, std::string_view key,
                             std::string_view value, const Stamp& stamp, const RefLog& add,
                             const RefLog& remove) {
  if (stored_id == new_id) return absl::OkStatus();
  // Adding comes before pulling, so when the add returns an error the former document still holds
  // the value. From "g1" to "g2", "g2" gains it, then "g1" loses it; with an empty new_id only the
  // pull runs.
  if (!new_id.empty()) {
    RETURN_IF_ERROR(
        KeepReference(collection, new_id, RefChange::kAddToSet, key, value, stamp, add));
  }
  if (!stored_id.empty()) {
    RETURN_IF_ERROR(
        KeepReference(collection, stored_id, RefChange::kPull, key, value, stamp, remove));
  }
  return absl::OkStatus();
}

absl::Status MissingReference(std::string_view text) {
  return absl::InternalError(std::string(text));
}

std::vector<std::string> Ids(const model::List<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace vornal::mongo::support
