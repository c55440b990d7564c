/*
 * Runs collection operations against MongoDB through libmongoc and turns the outcome into a
 * status, counts, owned documents or a cursor. A typical operation checks its inputs, takes a
 * client from the pool, opens a collection handle on it, makes the call and translates a driver
 * error through the pool. Checking first means that a refused filter never waits for a client.
 * When a call finishes at once, the Handle gives the client back on return; when results stream,
 * client and collection pass to a Cursor.
 */
#include "cmd/api/storage/mongo/collection.h"

#include <mongoc/mongoc.h>

#include <utility>

#include "absl/time/time.h"
#include "cmd/api/storage/mongo/reply.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo {
namespace {

// Valid UTF-8 (NUL allowed inside texts, as the records allow it). No key checks: the stores
// write keys with "." on purpose (paths inside OEM data), and the server keeps the last word
// on what it can store.
constexpr std::int32_t kWriteValidation = BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL;

// A collection handle on a checked-out client, for the duration of one operation.
class Handle {
 public:
  // client_ is declared before collection_, so it is already filled when client_.get() is called;
  // swapping the two fields would use it before it is constructed.
  Handle(ScopedClient client, const std::string& database, const std::string& name)
      : client_(std::move(client)),
        collection_(mongoc_client_get_collection(client_.get(), database.c_str(), name.c_str())) {}
  // This body runs before client_ is destroyed, so the collection handle is gone before its client
  // returns to the pool, where another task may take it at once.
  ~Handle() {
    if (collection_ != nullptr) mongoc_collection_destroy(collection_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  mongoc_collection_t* get() const { return collection_; }
  // Hands both handles over (to a cursor).
  std::pair<ScopedClient, mongoc_collection_t*> Release() {
    // Both members are left empty, so the destructor then neither frees the collection nor returns
    // the client; the receiver owns both.
    return {std::move(client_), std::exchange(collection_, nullptr)};
  }

 private:
  ScopedClient client_;
  mongoc_collection_t* collection_;
};

// libmongoc reads the validation flags from an int32 option, in place of its default checks. Each
// call builds a new document, so a caller can append "upsert" to its own.
Document WriteOptions() { return Document{{"validate", kWriteValidation}}; }

// A missing key, or a value that is not an integer, counts as 0. AsInt64 widens, so a count stored
// as int32 or int64 reads the same.
std::int64_t CountIn(DocumentView reply, std::string_view key) {
  const std::optional<ValueView> value = reply.Find(key);
  return value.has_value() ? value->AsInt64().value_or(0) : 0;
}

// The reply holds upsertedId when an upsert inserted a document: matched 0, modified 0, upserted
// true. An update that finds its one document already up to date gives matched 1, modified 0.
UpdateResult UpdateResultOf(DocumentView reply) {
  return UpdateResult{.matched = CountIn(reply, "matchedCount"),
                      .modified = CountIn(reply, "modifiedCount"),
                      .upserted = reply.Find("upsertedId").has_value()};
}

// valid() turns false when an append was refused, for example for a key holding a NUL. Such a
// document lacks the refused part, and a filter that lost a condition could match more than the
// caller meant.
absl::Status Refused(const Document& doc) {
  return doc.valid() ? absl::OkStatus()
                     : absl::InvalidArgumentError("A document could not be encoded as BSON");
}

}  // namespace

absl::StatusOr<Cursor> Collection::Find(const Document& filter, const FindOptions& options) const {
  RETURN_IF_ERROR(Refused(filter));
  // Only settings that are present or above zero are sent; the server's defaults cover the rest,
  // so a limit of 0 means no limit.
  Document opts;
  if (options.projection.has_value()) opts.Append("projection", *options.projection);
  if (options.sort.has_value()) opts.Append("sort", *options.sort);
  if (options.limit > 0) opts.Append("limit", options.limit);
  if (options.skip > 0) opts.Append("skip", options.skip);
  if (options.batch_size > 0) opts.Append("batchSize", options.batch_size);
  if (options.max_time > absl::ZeroDuration()) {
    opts.Append("maxTimeMS", absl::ToInt64Milliseconds(options.max_time));
  }
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  mongoc_cursor_t* cursor =
      mongoc_collection_find_with_opts(handle.get(), filter.get(), opts.get(), nullptr);
  // The cursor needs the client and the collection after this method returns, so the handle gives
  // both up; otherwise its destructor would release them here.
  auto [owner, collection] = handle.Release();
  Cursor out(*pool_, std::move(owner), nullptr, collection, nullptr, cursor);
  // libmongoc returns a cursor even when it refuses the arguments and keeps the error inside it,
  // so the check belongs here and not at the first read.
  RETURN_IF_ERROR(out.InitialError());
  return out;
}

absl::StatusOr<std::optional<Document>> Collection::FindOne(const Document& filter,
                                                            const FindOptions& options) const {
  // Passes on the projection, sort, skip and time limit but fixes the limit at 1, so the caller's
  // own limit and batch_size play no part.
  FindOptions one{.projection = options.projection.has_value()
                                    ? std::optional<Document>(options.projection->Clone())
                                    : std::nullopt,
                  .sort = options.sort.has_value() ? std::optional<Document>(options.sort->Clone())
                                                   : std::nullopt,
                  .limit = 1,
                  .skip = options.skip,
                  .max_time = options.max_time};
  ASSIGN_OR_RETURN(Cursor cursor, Find(filter, one));
  ASSIGN_OR_RETURN(std::optional<DocumentView> doc, cursor.Next());
  // A failed read has already returned above, so an empty optional means that nothing matched.
  if (!doc.has_value()) return std::optional<Document>();
  // The view points into bytes the cursor holds, and the cursor is a local, so the result must be
  // a copy.
  return std::optional<Document>(Document::CopyOf(*doc));
}

// A document without an _id gets one from the driver, and this method does not report it to the
// caller.
absl::Status Collection::InsertOne(const Document& document) const {
  RETURN_IF_ERROR(Refused(document));
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  bson_error_t error;
  if (!mongoc_collection_insert_one(handle.get(), document.get(), WriteOptions().get(), nullptr,
                                    &error)) {
    return pool_->ToStatus(error);
  }
  return absl::OkStatus();
}

// The replacement is a whole document, not operators such as $set. With upsert off and nothing
// matched, the call still succeeds with matched 0, so a caller that needs the document to exist
// must look at the counts.
absl::StatusOr<UpdateResult> Collection::ReplaceOne(const Document& filter,
                                                    const Document& replacement,
                                                    bool upsert) const {
  RETURN_IF_ERROR(Refused(filter));
  RETURN_IF_ERROR(Refused(replacement));
  Document opts = WriteOptions();
  if (upsert) opts.Append("upsert", true);
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_replace_one(handle.get(), filter.get(), replacement.get(), opts.get(),
                                     reply.get(), &error)) {
    return pool_->ToStatus(error);
  }
  return UpdateResultOf(reply.view());
}

absl::StatusOr<UpdateResult> Collection::UpdateOne(const Document& filter, const Document& update,
                                                   bool upsert) const {
  RETURN_IF_ERROR(Refused(filter));
  RETURN_IF_ERROR(Refused(update));
  Document opts = WriteOptions();
  if (upsert) opts.Append("upsert", true);
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_update_one(handle.get(), filter.get(), update.get(), opts.get(),
                                    reply.get(), &error)) {
    return pool_->ToStatus(error);
  }
  return UpdateResultOf(reply.view());
}

// An empty filter is accepted and matches every document. A failure part way does not undo the
// documents already updated.
absl::StatusOr<UpdateResult> Collection::UpdateMany(const Document& filter,
                                                    const Document& update) const {
  RETURN_IF_ERROR(Refused(filter));
  RETURN_IF_ERROR(Refused(update));
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_update_many(handle.get(), filter.get(), update.get(), WriteOptions().get(),
                                     reply.get(), &error)) {
    return pool_->ToStatus(error);
  }
  return UpdateResultOf(reply.view());
}

// Gives 0, not an error, when nothing matches. No write options are passed, since a delete stores
// no document to validate.
absl::StatusOr<std::int64_t> Collection::DeleteOne(const Document& filter) const {
  RETURN_IF_ERROR(Refused(filter));
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_delete_one(handle.get(), filter.get(), nullptr, reply.get(), &error)) {
    return pool_->ToStatus(error);
  }
  return CountIn(reply.view(), "deletedCount");
}

// An empty filter deletes every document but leaves the collection and its indexes in place.
absl::StatusOr<std::int64_t> Collection::DeleteMany(const Document& filter) const {
  RETURN_IF_ERROR(Refused(filter));
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  Reply reply;
  bson_error_t error;
  if (!mongoc_collection_delete_many(handle.get(), filter.get(), nullptr, reply.get(), &error)) {
    return pool_->ToStatus(error);
  }
  return CountIn(reply.view(), "deletedCount");
}

absl::StatusOr<std::optional<Document>> Collection::FindAndModify(
    const Document& filter, const FindAndModifyOptions& options) const {
  RETURN_IF_ERROR(Refused(filter));
  mongoc_find_and_modify_opts_t* opts = mongoc_find_and_modify_opts_new();
  int flags = MONGOC_FIND_AND_MODIFY_NONE;
  // Removal wins: an update given along with it is ignored.
  if (options.remove) {
    flags |= MONGOC_FIND_AND_MODIFY_REMOVE;
  } else if (options.update.has_value()) {
    mongoc_find_and_modify_opts_set_update(opts, options.update->get());
  }
  if (options.upsert) flags |= MONGOC_FIND_AND_MODIFY_UPSERT;
  if (options.return_new) flags |= MONGOC_FIND_AND_MODIFY_RETURN_NEW;
  mongoc_find_and_modify_opts_set_flags(opts, static_cast<mongoc_find_and_modify_flags_t>(flags));
  if (options.sort.has_value()) mongoc_find_and_modify_opts_set_sort(opts, options.sort->get());
  if (options.projection.has_value()) {
    mongoc_find_and_modify_opts_set_fields(opts, options.projection->get());
  }
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  Reply reply;
  bson_error_t error;
  const bool ok = mongoc_collection_find_and_modify_with_opts(handle.get(), filter.get(), opts,
                                                              reply.get(), &error);
  mongoc_find_and_modify_opts_destroy(opts);
  if (!ok) return pool_->ToStatus(error);
  const std::optional<ValueView> value = reply.view().Find("value");
  // The server answers null when it has no document to give back. That is also its answer when an
  // upsert inserts and return_new is off, so an empty result does not prove that nothing was
  // written.
  if (!value.has_value() || !value->IsDocument()) return std::optional<Document>();
  return std::optional<Document>(Document::CopyOf(*value->AsDocument()));
}

absl::StatusOr<Cursor> Collection::Aggregate(const Array& pipeline) const {
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  // The caller cannot pass a time limit here, so the server is told to stop after
  // kDefaultReadTime.
  const Document opts{{"maxTimeMS", absl::ToInt64Milliseconds(kDefaultReadTime)}};
  mongoc_cursor_t* cursor = mongoc_collection_aggregate(handle.get(), MONGOC_QUERY_NONE,
                                                        pipeline.get(), opts.get(), nullptr);
  auto [owner, collection] = handle.Release();
  Cursor out(*pool_, std::move(owner), nullptr, collection, nullptr, cursor);
  RETURN_IF_ERROR(out.InitialError());
  return out;
}

absl::StatusOr<std::int64_t> Collection::CountDocuments(const Document& filter) const {
  RETURN_IF_ERROR(Refused(filter));
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  bson_error_t error;
  const Document opts{{"maxTimeMS", absl::ToInt64Milliseconds(kDefaultReadTime)}};
  const std::int64_t count = mongoc_collection_count_documents(
      handle.get(), filter.get(), opts.get(), nullptr, nullptr, &error);
  // libmongoc gives -1 on failure, while 0 is a real answer: nothing matched.
  if (count < 0) return pool_->ToStatus(error);
  return count;
}

absl::Status Collection::CreateIndexes(const Array& indexes) const {
  RETURN_IF_ERROR(indexes.valid() ? absl::OkStatus()
                                  : absl::InvalidArgumentError("Malformed index list"));
  // MongoDB takes a command's name from its first key, so createIndexes must come before indexes.
  // Asking again for an index that exists with the same definition succeeds, so the call can be
  // repeated.
  const Document command{{"createIndexes", name_}, {"indexes", indexes}};
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  bson_error_t error;
  if (!mongoc_collection_write_command_with_opts(handle.get(), command.get(), nullptr, nullptr,
                                                 &error)) {
    return pool_->ToStatus(error);
  }
  return absl::OkStatus();
}

absl::Status Collection::DropIndex(std::string_view name) const {
  // libmongoc needs a NUL-terminated name, which a string_view does not promise.
  const std::string index(name);
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  bson_error_t error;
  if (!mongoc_collection_drop_index_with_opts(handle.get(), index.c_str(), nullptr, &error)) {
    return pool_->ToStatus(error);
  }
  return absl::OkStatus();
}

// The server takes "*" as every index except the one on _id, which cannot be dropped.
absl::Status Collection::DropAllIndexes() const { return DropIndex("*"); }

absl::StatusOr<std::vector<Document>> Collection::ListIndexes(absl::Duration max_time) const {
  const Document opts{{"maxTimeMS", absl::ToInt64Milliseconds(max_time)}};
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  mongoc_cursor_t* cursor = mongoc_collection_find_indexes_with_opts(handle.get(), opts.get());
  auto [owner, collection] = handle.Release();
  Cursor out(*pool_, std::move(owner), nullptr, collection, nullptr, cursor);
  RETURN_IF_ERROR(out.InitialError());
  // Reads the whole list while out is still alive, so the caller gets documents and no open
  // cursor.
  return out.ReadAll();
}

// Removes the documents and the indexes together, unlike DeleteMany with an empty filter.
absl::Status Collection::Drop() const {
  ASSIGN_OR_RETURN(ScopedClient client, pool_->Acquire());
  Handle handle(std::move(client), database_, name_);
  bson_error_t error;
  if (!mongoc_collection_drop_with_opts(handle.get(), nullptr, &error)) {
    return pool_->ToStatus(error);
  }
  return absl::OkStatus();
}

}  // namespace vornal::mongo
