/*
 * Gives store tests a connected database and raw document access that does not go through the
 * stores being tested. The constructor connects and the destructor drops the database; the helpers
 * work through db_ in between. Text, Texts and Has all read through Get, which records a failed
 * lookup as a test failure and then answers as if nothing were stored. FailNext sends a failure
 * rule to the server, and ClearFailures sends one with a count of zero.
 */
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"

#include <mongoc/mongoc.h>

#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/connection.h"
#include "cmd/api/storage/mongo/mongo_url.h"
#include "cmd/api/storage/mongo/reply.h"
#include "pkg/log/log.h"
#include "tests/fixtures/servers.h"

namespace vornal::mongo {

StoreTest::StoreTest() {
  if (getenv("STORE_TEST_DEBUG") != nullptr) log::SetLevel(log::Level::kDebug);
  absl::StatusOr<MongoUrl> url = ParseMongoUrl(vornal::testing::MongoUrlForTest());
  EXPECT_TRUE(url.ok()) << url.status();
  absl::StatusOr<std::unique_ptr<Database>> db = ConnectMongoDatabase(*url, registry_);
  // EXPECT is used because a fatal ASSERT returns from the enclosing function, which does not
  // compile in a constructor.
  EXPECT_TRUE(db.ok()) << db.status();
  if (db.ok()) db_ = *std::move(db);
}

StoreTest::~StoreTest() {
  // Without a connection db_ was never set, so there is nothing to drop.
  if (db_ != nullptr) db_->DropForTest().IgnoreError();
}

void StoreTest::Put(std::string_view collection, std::string_view id, const Document& fields) {
  // "_id" is written first and the members follow, so `fields` should not bring an "_id" of its
  // own.
  Document document{{"_id", id}};
  for (const auto& [key, value] : fields.view()) document.Append(key, value);
  const absl::Status status = db_->GetCollection(collection).InsertOne(document);
  // A fatal failure leaves only Put; the calling test runs on unless it checks for one.
  ASSERT_TRUE(status.ok()) << status;
}

std::optional<Document> StoreTest::Get(std::string_view collection, std::string_view id) const {
  absl::StatusOr<std::optional<Document>> found =
      db_->GetCollection(collection).FindOne(Document{{"_id", id}});
  EXPECT_TRUE(found.ok()) << found.status();
  if (!found.ok()) return std::nullopt;
  return *std::move(found);
}

std::string StoreTest::Text(std::string_view collection, std::string_view id,
                            std::string_view key) const {
  const std::optional<Document> document = Get(collection, id);
  if (!document.has_value()) return "";
  const std::optional<ValueView> value = document->Find(key);
  if (!value.has_value()) return "";
  // A missing document, a missing member and a member that is not text all give "", so use Has to
  // tell whether the member exists.
  return std::string(value->AsString().value_or(""));
}

std::vector<std::string> StoreTest::Texts(std::string_view collection, std::string_view id,
                                          std::string_view key) const {
  std::vector<std::string> texts;
  const std::optional<Document> document = Get(collection, id);
  if (!document.has_value()) return texts;
  const std::optional<ValueView> value = document->Find(key);
  if (!value.has_value() || !value->IsArray()) return texts;
  // BSON stores an array as a document keyed "0", "1" and so on, hence the walk over key and value
  // pairs.
  const DocumentView elements = *value->AsDocument();
  for (const auto& [index, element] : elements) {
    // An element that is not text becomes "?" to keep count and positions: "a", 5, "b" reads as
    // "a", "?", "b".
    texts.emplace_back(element.AsString().value_or("?"));
  }
  return texts;
}

bool StoreTest::Has(std::string_view collection, std::string_view id, std::string_view key) const {
  const std::optional<Document> document = Get(collection, id);
  return document.has_value() && document->Find(key).has_value();
}

std::string StoreTest::Snapshot(std::initializer_list<std::string_view> collections) const {
  std::string out;
  for (std::string_view name : collections) {
    out.append(name).append(":");
    // No sort is requested, so documents come in the server's order, and two snapshots match only
    // when that order matches too.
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

void StoreTest::FailNext(const Document& rule) {
  absl::StatusOr<ScopedClient> client = db_->pool().Acquire();
  ASSERT_TRUE(client.ok()) << client.status();
  const Document command{{"devFailNext", rule}};
  Reply reply;
  bson_error_t error;
  ASSERT_TRUE(mongoc_client_command_simple(client->get(), "admin", command.get(), nullptr,
                                           reply.get(), &error))
      << error.message;
}

void StoreTest::ClearFailures(std::string_view command) {
  FailNext(Document{{"command", command}, {"times", 0}});
}

bool IsContractNotFound(const absl::Status& status) {
  // Equality also compares message and payloads, so a status that merely shares the code does not
  // pass.
  return dao::IsErrNotFound(status) && status == dao::ErrNotFound();
}

}  // namespace vornal::mongo
