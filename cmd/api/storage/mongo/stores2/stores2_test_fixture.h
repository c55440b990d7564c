#ifndef VORNAL_CMD_API_STORAGE_MONGO_STORES2_STORES2_TEST_FIXTURE_H_
#define VORNAL_CMD_API_STORAGE_MONGO_STORES2_STORES2_TEST_FIXTURE_H_

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "cmd/api/storage/dao/store_errors.h"
#include "cmd/api/storage/mongo/bson.h"
#include "cmd/api/storage/mongo/mongo_test_fixture.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vornal::mongo {

// A fresh database per test, with raw reads and writes of documents for arranging and checking
// what a store did.
class StoresTest : public MongoTest {
 protected:
  void Insert(std::string_view collection, const Document& document) {
    const absl::Status status = db_->GetCollection(collection).InsertOne(document);
    ASSERT_TRUE(status.ok()) << status;
  }

  std::int64_t Count(std::string_view collection, const Document& filter = Document()) {
    absl::StatusOr<std::int64_t> n = db_->GetCollection(collection).CountDocuments(filter);
    EXPECT_TRUE(n.ok()) << n.status();
    return n.value_or(-1);
  }

  // The stored document with that "_id" (an empty document when there is none).
  Document Stored(std::string_view collection, std::string_view id) {
    absl::StatusOr<std::optional<Document>> found =
        db_->GetCollection(collection).FindOne(Document{{"_id", id}});
    EXPECT_TRUE(found.ok()) << found.status();
    if (!found.ok() || !found->has_value()) return Document();
    return std::move(**found);
  }

  // Names of the collection's indexes, with " unique" after those that are unique.
  std::set<std::string> IndexNames(std::string_view collection) {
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
};

// The very store error, not a look-alike.
MATCHER(IsNotFound, "is the store's ErrNotFound") { return dao::IsErrNotFound(arg); }

}  // namespace vornal::mongo

#endif  // VORNAL_CMD_API_STORAGE_MONGO_STORES2_STORES2_TEST_FIXTURE_H_
