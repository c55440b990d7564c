#include "cmd/api/storage/mongo/stores/store_test_fixture.h"

#include "cmd/api/storage/dao/store_errors.h"

namespace vornal::mongo {

void RecordingEvictor::Evict(std::string_view kind, const std::vector<std::string>& ids) {
  absl::MutexLock lock(&mu_);
  for (const std::string& id : ids) evicted_.emplace_back(std::string(kind), id);
}

std::vector<std::pair<std::string, std::string>> RecordingEvictor::Take() {
  absl::MutexLock lock(&mu_);
  return std::exchange(evicted_, {});
}

void StoreTest::Put(std::string_view collection, std::string_view id, const Document& fields) {
  Document document{{"_id", id}};
  for (const auto& [key, value] : fields.view()) document.Append(key, value);
  Insert(collection, document);
}

void StoreTest::Insert(std::string_view collection, const Document& document) {
  const absl::Status status = db_->GetCollection(collection).InsertOne(document);
  ASSERT_TRUE(status.ok()) << status;
}

std::optional<Document> StoreTest::Get(std::string_view collection, std::string_view id) const {
  absl::StatusOr<std::optional<Document>> found =
      db_->GetCollection(collection).FindOne(Document{{"_id", id}});
  EXPECT_TRUE(found.ok()) << found.status();
  if (!found.ok()) return std::nullopt;
  return *std::move(found);
}

Document StoreTest::Stored(std::string_view collection, std::string_view id) const {
  std::optional<Document> document = Get(collection, id);
  if (!document.has_value()) return Document();
  return *std::move(document);
}

std::string StoreTest::Text(std::string_view collection, std::string_view id,
                            std::string_view key) const {
  const std::optional<Document> document = Get(collection, id);
  if (!document.has_value()) return "";
  const std::optional<ValueView> value = document->Find(key);
  if (!value.has_value()) return "";
  return std::string(value->AsString().value_or(""));
}

std::vector<std::string> StoreTest::Texts(std::string_view collection, std::string_view id,
                                          std::string_view key) const {
  std::vector<std::string> texts;
  const std::optional<Document> document = Get(collection, id);
  if (!document.has_value()) return texts;
  const std::optional<ValueView> value = document->Find(key);
  if (!value.has_value() || !value->IsArray()) return texts;
  const DocumentView elements = *value->AsDocument();
  for (const auto& [index, element] : elements) {
    texts.emplace_back(element.AsString().value_or("?"));
  }
  return texts;
}

std::optional<absl::Time> StoreTest::StoredTime(std::string_view collection, std::string_view id,
                                                std::string_view key) const {
  const std::optional<Document> document = Get(collection, id);
  if (!document.has_value()) return std::nullopt;
  const std::optional<ValueView> value = document->Find(key);
  if (!value.has_value()) return std::nullopt;
  return value->AsDateTime();
}

bool StoreTest::Has(std::string_view collection, std::string_view id, std::string_view key) const {
  const std::optional<Document> document = Get(collection, id);
  return document.has_value() && document->Find(key).has_value();
}

std::int64_t StoreTest::Count(std::string_view collection, const Document& filter) const {
  absl::StatusOr<std::int64_t> n = db_->GetCollection(collection).CountDocuments(filter);
  EXPECT_TRUE(n.ok()) << n.status();
  return n.value_or(-1);
}

std::set<std::string> StoreTest::IndexNames(std::string_view collection) const {
  std::set<std::string> names;
  absl::StatusOr<std::vector<Document>> indexes =
      db_->GetCollection(collection).ListIndexes(absl::Seconds(2));
  EXPECT_TRUE(indexes.ok()) << indexes.status();
  if (!indexes.ok()) return names;
  for (const Document& index : *indexes) {
    std::string name(index.Find("name")->AsString().value_or(""));
    const std::optional<ValueView> unique = index.Find("unique");
    if (unique.has_value() && unique->AsBool().value_or(false)) name += " unique";
    names.insert(name);
  }
  return names;
}

std::string StoreTest::Snapshot(std::initializer_list<std::string_view> collections) const {
  std::string out;
  for (std::string_view name : collections) {
    out.append(name).append(":");
    absl::StatusOr<Cursor> cursor = db_->GetCollection(name).Find(Document());
    EXPECT_TRUE(cursor.ok()) << cursor.status();
    if (!cursor.ok()) continue;
    absl::StatusOr<std::vector<Document>> documents = cursor->ReadAll();
    EXPECT_TRUE(documents.ok()) << documents.status();
    if (!documents.ok()) continue;
    for (const Document& document : *documents) out.append(document.ToJson()).append("\n");
  }
  return out;
}

void StoreTest::ClearFailures(std::string_view command) {
  FailNext(Document{{"command", command}, {"times", 0}});
}

bool IsContractNotFound(const absl::Status& status) {
  return dao::IsErrNotFound(status) && status == dao::ErrNotFound();
}

}  // namespace vornal::mongo
