/*
 * Checks what the key store gives out, what it writes and what it accepts. Keys are created
 * through the store, and the value in the returned record is then presented to lookups or compared
 * with the raw document. Descriptions label the keys in listings, and the helper that gathers them
 * also checks that the records carry no key. The uniqueness test inserts straight into the
 * collection, since Create makes its own values.
 */
#include "cmd/api/storage/mongo/stores/api_keys_store.h"

#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "cmd/api/storage/mongo/error.h"
#include "cmd/api/storage/mongo/stores/store_test_fixture.h"
#include "pkg/util/sha256.h"

namespace vornal::mongo {
namespace {

using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

class ApiKeysStoreTest : public StoreTest {
 protected:
  // Returns the record as Create left it, including the key value, which later reads do not give
  // back.
  model::ApiKey Create(const std::string& user, const std::string& description) {
    model::ApiKey api_key;
    api_key.created_by_user_id = user;
    api_key.description = description;
    const absl::Status status = store_->Create(api_key);
    EXPECT_TRUE(status.ok()) << status;
    return api_key;
  }

  std::vector<std::string> Descriptions(const absl::StatusOr<std::vector<model::ApiKey>>& found) {
    EXPECT_TRUE(found.ok()) << found.status();
    std::vector<std::string> out;
    if (found.ok()) {
      for (const model::ApiKey& api_key : *found) {
        EXPECT_EQ(api_key.key, "") << "a read answered a key";
        out.push_back(api_key.description);
      }
    }
    return out;
  }

  std::unique_ptr<MongoApiKeysDAO> store_ = NewApiKeysDAO(*db_);
};

TEST_F(ApiKeysStoreTest, EnsuresItsIndexes) {
  EXPECT_EQ(IndexNames("apiKeys"),
            (std::set<std::string>{"_id_", "createdBy_1", "deletedAt_1", "key_1 unique"}));
}

TEST_F(ApiKeysStoreTest, CreateMakesTheValueAndStoresOnlyItsDigest) {
  model::ApiKey api_key;
  api_key.key = "chosen-by-the-caller";
  api_key.created_by_user_id = "u1";
  ASSERT_TRUE(store_->Create(api_key).ok());
  // Base32hex uses the digits and a to v, 32 symbols. The caller's value has hyphens and a "y", so
  // it would fail here if it were kept.
  EXPECT_THAT(api_key.key, MatchesRegex("[0-9a-v]{20}"));
  EXPECT_EQ(api_key.id.size(), 20u);
  EXPECT_FALSE(api_key.created_at.IsZero());
  EXPECT_EQ(api_key.updated_at, api_key.created_at);

  const Document stored = Stored("apiKeys", api_key.id);
  EXPECT_EQ(stored.Find("key")->AsString(), *util::Sha256Hex(api_key.key));
  // A live key stores its deletion time as null, whereas an action's document leaves the field
  // out.
  EXPECT_TRUE(stored.Find("deletedAt")->IsNull());
  EXPECT_FALSE(stored.Find("deletedBy").has_value());
  // Looks at each field, not just "key", so a value copied elsewhere would show. A field that is
  // not a string compares as empty text.
  for (const auto& [name, value] : stored.view()) {
    EXPECT_NE(value.AsString().value_or(""), api_key.key) << "clear key under " << name;
  }

  // The caller's value authorizes nothing; the made one does.
  EXPECT_THAT(store_->FindByKey("chosen-by-the-caller").status(), IsNotFound());
  absl::StatusOr<model::ApiKey> found = store_->FindByKey(api_key.key);
  ASSERT_TRUE(found.ok()) << found.status();
  EXPECT_EQ(found->id, api_key.id);
  EXPECT_EQ(found->created_by_user_id, "u1");
  EXPECT_EQ(found->key, "");

  // Made values follow neither the identifiers nor each other.
  const model::ApiKey second = Create("u1", "");
  EXPECT_NE(second.key, api_key.key);
  EXPECT_NE(second.key, second.id);
  // A value led by the clock would tend to repeat its opening characters when made moments later.
  // Eight characters carry 40 random bits, so a chance match is about one in 2^40.
  EXPECT_NE(second.key.substr(0, 8), api_key.key.substr(0, 8));
}

TEST_F(ApiKeysStoreTest, FindByKeyMatchesTheWholeLiveValueOnly) {
  const model::ApiKey live = Create("u1", "live");
  const model::ApiKey deleted = Create("u1", "deleted");
  ASSERT_TRUE(store_->DeleteSoftlyByID(deleted.id, "u2").ok());

  struct Case {
    const char* name;
    std::string key;
    bool found;
  };
  // Near misses fail because a small change in the input gives another digest. The first 19 of the
  // 20 characters hash differently, and presenting the stored digest makes the lookup hash it a
  // second time.
  const Case cases[] = {
      {"exact", live.key, true},
      {"other letter case", absl::AsciiStrToUpper(live.key), false},
      {"prefix", live.key.substr(0, 19), false},
      {"longer", live.key + "0", false},
      {"empty", "", false},
      {"the stored digest", *util::Sha256Hex(live.key), false},
      {"deleted key", deleted.key, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    absl::StatusOr<model::ApiKey> found = store_->FindByKey(c.key);
    if (c.found) {
      ASSERT_TRUE(found.ok()) << found.status();
      EXPECT_EQ(found->id, live.id);
    } else {
      EXPECT_THAT(found.status(), IsNotFound());
    }
  }

  // The deleted key is still read by identifier, with who deleted it and when.
  absl::StatusOr<model::ApiKey> by_id = store_->FindByID(deleted.id);
  ASSERT_TRUE(by_id.ok());
  EXPECT_TRUE(by_id->deleted_at.has_value());
  EXPECT_EQ(by_id->deleted_by_user_id, "u2");
  EXPECT_EQ(by_id->key, "");
  EXPECT_THAT(store_->DeleteSoftlyByID("nope", "u2"), IsNotFound());
  EXPECT_THAT(store_->FindByID("nope").status(), IsNotFound());
}

TEST_F(ApiKeysStoreTest, TheDigestIsUniqueOverDeletedKeysToo) {
  const model::ApiKey deleted = Create("u1", "deleted");
  ASSERT_TRUE(store_->DeleteSoftlyByID(deleted.id, "u1").ok());
  // Written past the store with a null deletion time, as a live key has. "k2" is a new id, so the
  // clash can come only from the unique index on the digest.
  const absl::Status duplicate = db_->GetCollection("apiKeys").InsertOne(
      Document{{"_id", "k2"}, {"key", *util::Sha256Hex(deleted.key)}, {"deletedAt", kNull}});
  EXPECT_TRUE(IsDuplicateKeyError(duplicate)) << duplicate;
}

TEST_F(ApiKeysStoreTest, ListsLiveKeysByCreatorWithProjection) {
  Create("u1", "one");
  Create("u2", "two");
  const model::ApiKey deleted = Create("u1", "deleted");
  ASSERT_TRUE(store_->DeleteSoftlyByID(deleted.id, "u1").ok());

  EXPECT_THAT(Descriptions(store_->FindAllWhere({}, {})),
              UnorderedElementsAreArray({"one", "two"}));
  EXPECT_THAT(Descriptions(store_->FindAllWhere({.created_by_user_id = "u1"}, {})),
              UnorderedElementsAreArray({"one"}));
  EXPECT_THAT(Descriptions(store_->FindAllWhere({.created_by_user_id = "u9"}, {})),
              UnorderedElementsAreArray(std::vector<std::string>{}));

  // The projection asks for createdBy alone. The server adds _id unless told otherwise, so the id
  // is filled while the description, though stored as "two", comes back empty.
  absl::StatusOr<std::vector<model::ApiKey>> projected =
      store_->FindAllWhere({.created_by_user_id = "u2"}, {{"createdBy", 1}});
  ASSERT_TRUE(projected.ok()) << projected.status();
  ASSERT_EQ(projected->size(), 1u);
  EXPECT_EQ(projected->front().id.size(), 20u);
  EXPECT_EQ(projected->front().created_by_user_id, "u2");
  EXPECT_EQ(projected->front().description, "");
  EXPECT_EQ(projected->front().key, "");
}

}  // namespace
}  // namespace vornal::mongo
