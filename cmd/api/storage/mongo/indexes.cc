/*
 * Brings a collection's indexes in line with a wanted list. EnsureIndexes() asks FindIndexModel()
 * for each wanted name, which turns the server's entry into an IndexModel that IndexModelEquals()
 * can compare; differing indexes are dropped, and then IndexDocuments() puts the whole list into
 * one creation request. The drops must come first, because the server refuses an index whose name
 * is taken by one with other options. A new index option has to be added to Clone(),
 * IndexDocument(), FindIndexModel() and IndexModelEquals() alike.
 */
#include "cmd/api/storage/mongo/indexes.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/time.h"
#include "cmd/api/storage/mongo/bson_map_equals.h"
#include "pkg/log/log.h"
#include "pkg/util/status_macros.h"

namespace vornal::mongo {
namespace {

// Applies to one listing; EnsureIndexes() lists once per wanted index, so three of them may spend
// up to 6 seconds here.
constexpr absl::Duration kListTimeLimit = absl::Seconds(2);

// The existing index's "unique" entry; a number counts by being non-zero, other types as unset.
std::optional<bool> UniqueOf(const ValueView& value) {
  if (const std::optional<bool> b = value.AsBool(); b.has_value()) return b;
  if (const std::optional<std::int64_t> i = value.AsInt64(); i.has_value()) return *i != 0;
  if (const std::optional<double> d = value.AsDouble(); d.has_value()) return *d != 0;
  return std::nullopt;
}

Array IndexDocuments(const std::vector<IndexModel>& models) {
  Array indexes;
  for (const IndexModel& model : models) indexes.Add(model.IndexDocument());
  return indexes;
}

}  // namespace

// The name is what FindIndexModel() searches by, so another naming scheme would no longer find
// indexes created under this one.
IndexModel IndexModel::Ascending(std::string_view field) {
  IndexModel model;
  model.keys.Append(field, 1);
  model.options.name = absl::StrCat(std::string(field), "_1");
  return model;
}

// Changing `fields` under an unchanged name is not seen by IndexModelEquals(); the server then
// refuses the creation, and EnsureIndexes() falls back to dropping everything.
IndexModel IndexModel::Compound(const std::vector<std::string>& fields, std::string_view name) {
  IndexModel model;
  for (const std::string& field : fields) model.keys.Append(field, 1);
  model.options.name = std::string(name);
  return model;
}

IndexModel IndexModel::Clone() const {
  IndexModel copy;
  copy.keys = keys.Clone();
  copy.options.name = options.name;
  copy.options.unique = options.unique;
  if (options.partial_filter_expression.has_value()) {
    copy.options.partial_filter_expression = options.partial_filter_expression->Clone();
  }
  return copy;
}

// Unset options are left out: Ascending("email") gives only {"key": {"email": 1}, "name":
// "email_1"}.
Document IndexModel::IndexDocument() const {
  Document index{{"key", keys}, {"name", options.name}};
  if (options.unique.has_value()) index.Append("unique", *options.unique);
  if (options.partial_filter_expression.has_value()) {
    index.Append("partialFilterExpression", *options.partial_filter_expression);
  }
  return index;
}

bool IndexModelEquals(const IndexModel& wanted, const IndexModel& existing) {
  const IndexOptions& a = wanted.options;
  const IndexOptions& b = existing.options;
  // Unset and an explicit false count as different here, since an empty optional does not equal
  // one holding false.
  if ((a.unique.has_value() || b.unique.has_value()) && a.unique != b.unique) return false;
  if (a.partial_filter_expression.has_value() != b.partial_filter_expression.has_value()) {
    return false;
  }
  // Both filters are present or both absent by now, so testing one is enough before reading the
  // two.
  if (a.partial_filter_expression.has_value() &&
      !BsonMapEquals(a.partial_filter_expression->view(), b.partial_filter_expression->view())) {
    return false;
  }
  return true;
}

absl::StatusOr<std::optional<IndexModel>> FindIndexModel(const Collection& collection,
                                                         std::string_view name) {
  ASSIGN_OR_RETURN(std::vector<Document> entries, collection.ListIndexes(kListTimeLimit));
  for (const Document& entry : entries) {
    const std::optional<ValueView> entry_name = entry.Find("name");
    // A name that is not a string reads as an empty optional, which differs from any text, so such
    // an entry is passed over.
    if (!entry_name.has_value() || entry_name->AsString() != name) continue;
    IndexModel model;
    model.options.name = std::string(name);
    if (const std::optional<ValueView> unique = entry.Find("unique"); unique.has_value()) {
      model.options.unique = UniqueOf(*unique);
    }
    if (const std::optional<ValueView> partial = entry.Find("partialFilterExpression");
        partial.has_value() && partial->IsDocument()) {
      // The model outlives `entries`, so it needs its own copy of the filter, and of the keys
      // below.
      model.options.partial_filter_expression = Document::CopyOf(*partial->AsDocument());
    }
    if (const std::optional<ValueView> key = entry.Find("key");
        key.has_value() && key->IsDocument()) {
      model.keys = Document::CopyOf(*key->AsDocument());
    }
    return std::optional<IndexModel>(std::move(model));
  }
  return std::optional<IndexModel>();
}

absl::Status EnsureIndexes(const Collection& collection, const std::vector<IndexModel>& wanted) {
  // The server refuses a creation request without indexes.
  if (wanted.empty()) return absl::OkStatus();
  for (const IndexModel& model : wanted) {
    ASSIGN_OR_RETURN(std::optional<IndexModel> existing,
                     FindIndexModel(collection, model.options.name));
    // A missing index needs no step here, and an unchanged one can stay in the request because the
    // server accepts an identical definition without rebuilding it.
    if (existing.has_value() && !IndexModelEquals(model, *existing)) {
      log::Warnf("Dropping index %s whose definition has changed", model.options.name);
      RETURN_IF_ERROR(collection.DropIndex(model.options.name));
    }
  }
  const Array indexes = IndexDocuments(wanted);
  const absl::Status created = collection.CreateIndexes(indexes);
  if (created.ok()) return created;
  log::Error("Failed creating indexes; will try drop+recreate", {{"error", created}});
  // This also removes indexes that are not in `wanted`, and nothing here creates those again; the
  // server keeps the one on _id.
  if (absl::Status dropped = collection.DropAllIndexes(); !dropped.ok()) {
    log::Error("Failed dropping indexes", {{"error", dropped}});
    return dropped;
  }
  return collection.CreateIndexes(indexes);
}

}  // namespace vornal::mongo
